/*
 * Gives GetTickCount and Sleep the Windows behaviour on the monotonic clock.
 */
#include "Tick.h"

#include <cerrno>
#include <ctime>

namespace pc {

std::uint32_t GetTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    auto ms = std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u;
    // Truncating the 64-bit millisecond count keeps its low 32 bits, which produces the 2^32 wrap.
    return std::uint32_t(ms);
}

void Sleep(std::uint32_t milliseconds) {
    timespec left{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    // nanosleep writes the time still left into left, so an interrupted sleep resumes with only
    // the remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace pc
