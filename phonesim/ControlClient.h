// The client side of the control socket: one request, the whole reply.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::sim {

// Connects to the emulator's control socket, sends request (one line, without
// line end) and returns everything the emulator replied. nullopt with the
// reason when there is no emulator or it did not finish its reply within
// timeoutMs (negative: wait as long as it takes).
std::optional<std::string> SendControlRequest(const std::filesystem::path& controlSocket,
                                              std::string_view request, std::string* error,
                                              int timeoutMs = -1);

}  // namespace tavik::sim
