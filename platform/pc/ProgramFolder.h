#pragma once

#include <string>

namespace pc {

// The full path of the running executable, empty when it cannot be read.
std::string ProgramPath();

// The folder of the running executable, without a trailing separator.
std::string ProgramFolder();

}  // namespace pc
