#include "RuntimeDir.h"

#include <system_error>

#include "rapi/RuntimeDir.h"

namespace tavik::sim {

// The lookup is the remote-API client's, so that the client and the emulator
// always agree on the folder.
std::filesystem::path RuntimeDirPath() {
    std::filesystem::path dir = rapi::RuntimeDir();
    std::error_code ec;
    auto absolute = std::filesystem::absolute(dir, ec);
    dir = (ec ? dir : absolute).lexically_normal();
    // "dir/" would make lstat follow a symbolic link in the owner check.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    return dir;
}

bool PrepareRuntimeDir(const std::filesystem::path& dir, std::string* error) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (rapi::PrepareRuntimeDir(dir, error)) return true;
    if (error) *error = "runtime folder " + *error;
    return false;
}

}  // namespace tavik::sim
