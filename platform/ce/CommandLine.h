// A device program's command line as the phone hands it over: the emulator
// passes the program's CE path as argv[0] and the phone's raw command line,
// unsplit, as argv[1]. Splitting it is the program's own business.
#pragma once

#include <string>

namespace ce {

// argv[1..] joined with single blanks (so a hand run with split arguments
// works too), from UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string CommandLine(int argc, const char* const* argv);

// The running module's path, argv[0], in UTF-16, cut to capacity - 1 units
// as the system cuts it into a buffer of that size.
std::u16string ModulePath(int argc, const char* const* argv, std::size_t capacity);

}  // namespace ce
