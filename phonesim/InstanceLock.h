// Makes sure only one emulator serves a runtime folder at a time.
#pragma once

#include <filesystem>
#include <string>

#include "Fd.h"

namespace tavik::sim {

class InstanceLock {
public:
    // Takes the lock file in dir; false (with the reason) when another
    // emulator holds it. The lock goes with the process, also when it is
    // killed, so a crashed emulator never blocks the next one.
    bool acquire(const std::filesystem::path& dir, std::string* error);

private:
    Fd fd_;
};

}  // namespace tavik::sim
