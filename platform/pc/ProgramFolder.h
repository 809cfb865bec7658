#pragma once

#include <string>

namespace pc {

// The full path of the running executable, empty when it cannot be read.
std::string ProgramPath();

// The folder the device programs and the libraries are read from, without a
// trailing separator: the executable's own folder in a build tree;
// <prefix>/lib/benchory when the executable runs installed from <prefix>/bin.
std::string ProgramFolder();

// Whether the executable runs from an installed layout (see ProgramFolder).
bool RunsInstalled();

// The folder the working files are written into (the PC copy of the flag
// file, the engine's trace files). In a build tree the program folder, as
// before; installed, a folder of the user's own, since the program folder is
// read-only there: $XDG_STATE_HOME/benchory, else ~/.local/state/benchory,
// created with mode 0700 where missing. Empty when there is no home for it.
std::string WorkingFolder();

// The installed working folder for these environment values, not created:
// an XDG_STATE_HOME that is not absolute is ignored.
std::string StateFolderFrom(const char* xdgStateHome, const char* home);

}  // namespace pc
