/*
 * Formats a printf-style message into a 512-byte stack buffer, or into a heap string of the exact
 * length when it does not fit, and writes it to standard error.
 */
#include "DebugPrint.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace ce {

void DebugPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so a copy is kept for the second pass.
    va_copy(copy, args);
    char small[512];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string large;
    const char* text = small;
    if (length >= int(sizeof small)) {
        large.resize(std::size_t(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, copy);
        text = large.data();
    }
    va_end(copy);
    // A formatting error (negative length) or empty text writes nothing.
    if (length <= 0) return;
    std::size_t left = std::size_t(length);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to report to
        text += n;
        left -= std::size_t(n);
    }
}

}  // namespace ce
