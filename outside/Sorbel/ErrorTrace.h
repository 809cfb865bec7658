// The engine's error trace: one file per process, "DllEngineErrorTrace-<time>-<pid>.txt"
// in the program's folder, created at the first error and appended to.
#pragma once

#include <string>

namespace sorbel {

void TraceError(const char* function, const std::string& message);

}  // namespace sorbel
