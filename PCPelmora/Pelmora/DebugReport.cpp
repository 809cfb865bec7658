/*
 * Writes an error report to the phone's debug output: first a prefix with source and line, then
 * the formatted message. It also turns UTF-16 text into UTF-8 for such reports.
 */
#include "DebugReport.h"

#include "CodePage.h"
#include "DebugPrint.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace pelmora {

void DebugReport(const char* source, int line, const char* format, ...) {
    ce::DebugPrint("ERROR: %s line %d: ", source, line);
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so the copy serves a second pass for messages of 512 bytes
    // or more; a length of 600 gets a 601-byte string.
    va_copy(copy, args);
    char small[512];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length >= int(sizeof small)) {
        std::string large(std::size_t(length) + 1, '\0');
        std::vsnprintf(large.data(), large.size(), format, copy);
        ce::DebugPrint("%s", large.c_str());
    } else if (length > 0) {
        ce::DebugPrint("%s", small);
    }
    va_end(copy);
}

std::string Shown(const char16_t* text) {
    if (text == nullptr) return "(none)";
    return ce::Utf16ToUtf8Lossy(text);
}

}  // namespace pelmora
