#pragma once

#include <string>

namespace benchory {

// Converts an 8-bit text of the PC's code page (UTF-8 on Linux) to UTF-16
// with its terminating zero, into a buffer of capacity units. False when the
// text is not valid or does not fit; the remote API takes only UTF-16 paths.
bool AnsiToWide(const std::string& text, char16_t* out, std::size_t capacity);

}  // namespace benchory
