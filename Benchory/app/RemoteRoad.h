// The remote-API side of the detection tick and of close-down.
#pragma once

#include <string>

namespace benchory {

// The file every booted phone has; its look-up tells whether the connection works.
inline constexpr const char* probeFilePath = "\\Windows\\System\\System.mky";

// Releases the process's remote-API connection.
void RemoteUninit();

}  // namespace benchory
