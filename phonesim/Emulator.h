// One emulated phone in the foreground: its runtime folder, lock, log, phone
// state, control socket and remote-API server, driven by one event loop
// until SIGINT, SIGTERM or the quit command.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "Phone.h"

namespace tavik::sim {

struct EmulatorOptions {
    BootMode bootMode = BootMode::normal;
    std::chrono::milliseconds bootDelay{300};
    std::optional<std::filesystem::path> stateDir;  // default: <runtime folder>/phone
    // The diagnostic port's COM name, claimed in the device map for this
    // process; empty: the single phone's COM7.
    std::string comName;
};

// The device map value name of a phone registered under its own COM name.
std::string SharedValueName(const std::string& comName);

// Runs the phone; returns the process exit code (0 after a clean shutdown,
// 1 when it could not start, with the reason on standard error).
int RunEmulator(const EmulatorOptions& options);

}  // namespace tavik::sim
