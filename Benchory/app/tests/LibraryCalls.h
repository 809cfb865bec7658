// Records the calls that close-down makes into the engine and remote-access
// libraries, in order, while passing each on to the real library.
#pragma once

#include <string>
#include <vector>

namespace benchory::dialogtest {

// The names of the recorded calls since the last ClearLibraryCalls.
const std::vector<std::string>& LibraryCalls();
void ClearLibraryCalls();

}  // namespace benchory::dialogtest
