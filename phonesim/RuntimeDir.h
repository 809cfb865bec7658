// The runtime folder of one emulated phone: its sockets, its log and its lock.
// One folder per phone, so that several emulated phones run side by side.
#pragma once

#include <filesystem>
#include <string>

namespace tavik::sim {

// $TAVIK_SIM_DIR when set, else ${XDG_RUNTIME_DIR:-/tmp}/tavik-sim-<uid>;
// always absolute.
std::filesystem::path RuntimeDirPath();

// Creates the folder with mode 0700 when it is missing (its parents too). An
// existing folder must be a real directory (not a symbolic link) owned by this
// user and closed to others, since the sockets in it are the phone's only guard.
bool PrepareRuntimeDir(const std::filesystem::path& dir, std::string* error);

inline constexpr const char* controlSocketName = "control.sock";
// Handed to device programs; serves only the restart request.
inline constexpr const char* phoneControlSocketName = "phone-control.sock";
inline constexpr const char* rapiSocketName = "rapi.sock";
inline constexpr const char* phoneLogName = "phone.log";
inline constexpr const char* lockFileName = "tavik-sim.lock";

}  // namespace tavik::sim
