#pragma once

#include <cstdint>

namespace pc {

// Milliseconds since an arbitrary start, wrapping at 2^32 like GetTickCount;
// callers compare ticks by unsigned difference.
std::uint32_t GetTickCount();

void Sleep(std::uint32_t milliseconds);

}  // namespace pc
