// Prints what the program folder functions see, for tests that copy this
// program into a build-like or an installed-like layout.
#include "ProgramFolder.h"

#include <cstdio>

int main() {
    std::printf("program=%s\ninstalled=%d\nworking=%s\n", pc::ProgramFolder().c_str(), pc::RunsInstalled() ? 1 : 0,
                pc::WorkingFolder().c_str());
    return 0;
}
