// The phone's kernel debug print: printf-style text to standard error, which
// the emulator captures into its log. Texts are UTF-8.
#pragma once

namespace ce {

// One call is one write, so the lines of several programs do not interleave.
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ce
