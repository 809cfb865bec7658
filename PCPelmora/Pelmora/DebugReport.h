// Reports to the phone's debug output. A report is two writes: the prefix
// "ERROR: <source> line <n>: " and then the message.
#pragma once

#include <string>

namespace pelmora {

void DebugReport(const char* source, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

// A UTF-16 text for a report's "%s".
std::string Shown(const char16_t* text);

}  // namespace pelmora
