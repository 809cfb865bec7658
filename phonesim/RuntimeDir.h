// The runtime folder of one emulated phone: its sockets, its log and its lock.
// One folder per phone, so that several emulated phones run side by side.
#pragma once

#include <filesystem>
#include <string>

#include "Fd.h"

namespace tavik::sim {

// $TAVIK_SIM_DIR when set, else ${XDG_RUNTIME_DIR:-/tmp}/tavik-sim-<uid>;
// always absolute.
std::filesystem::path RuntimeDirPath();

// Creates the folder with mode 0700 when it is missing (missing parents 0700
// too). An existing folder must be a real directory (not a symbolic link)
// owned by this user and closed to others (no group or other permission), since
// the sockets in it are the phone's only guard.
bool PrepareRuntimeDir(const std::filesystem::path& dir, std::string* error);

// What a folder the emulator writes into must be: a real directory owned by
// this user that no other user may write into.
enum class FolderAccess {
    closed,         // no group or other permission at all
    othersMayRead,  // no group or other write
};

// Opens the folder dir (relative to the folder at, or AT_FDCWD), creating it
// with mode 0700 when missing, without following a link in its last
// component, and checks it against access. An invalid Fd with the reason
// (without the path) otherwise.
Fd OpenPrivateFolder(int at, const std::filesystem::path& dir, FolderAccess access, std::string* error);

// Creates the missing folders above dir with mode 0700.
void CreateParentFolders(const std::filesystem::path& dir);

inline constexpr const char* controlSocketName = "control.sock";
// Handed to device programs; serves only the restart request.
inline constexpr const char* phoneControlSocketName = "phone-control.sock";
inline constexpr const char* rapiSocketName = "rapi.sock";
inline constexpr const char* phoneLogName = "phone.log";
inline constexpr const char* lockFileName = "tavik-sim.lock";

}  // namespace tavik::sim
