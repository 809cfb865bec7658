// Where an emulated phone keeps its runtime files (the remote-API socket, the
// device map entries). One folder per phone, so tests run side by side.
#pragma once

#include <filesystem>
#include <string>

namespace rapi {

// $TAVIK_SIM_DIR when set and not empty, else
// ${XDG_RUNTIME_DIR:-/tmp}/tavik-sim-<uid>; always absolute.
std::filesystem::path RuntimeDir();

// RuntimeDir()/rapi.sock
std::filesystem::path RapiSocketPath();

// Creates dir with mode 0700 when missing. An existing one must be a real
// folder (not a link) owned by this user and not writable by others, since
// the phone's sockets live in it.
bool PrepareRuntimeDir(const std::filesystem::path& dir, std::string* error = nullptr);

}  // namespace rapi
