// A device program's request to restart the phone, sent to the emulator's
// control socket (TAVIK_PHONE_CONTROL).
#pragma once

#include <filesystem>
#include <string>

namespace ce {

// Sends "reboot" and waits up to timeoutMs for the reply line; true when the
// reply starts with "ok". Fails with a message when the variable is unset,
// nobody listens, the reply is something else or does not come in time.
bool RequestRestart(std::string* error = nullptr, int timeoutMs = 5000);
bool RequestRestart(const std::filesystem::path& controlSocket, std::string* error = nullptr, int timeoutMs = 5000);

}  // namespace ce
