/*
 * Resolves the per-user runtime folder from the environment into an absolute, normalized path, and
 * checks that a folder there is fit to hold the phone's sockets.
 */
#include "rapi/RuntimeDir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace rapi {

std::filesystem::path RuntimeDir() {
    std::filesystem::path dir;
    if (const char* explicitDir = std::getenv("TAVIK_SIM_DIR"); explicitDir && *explicitDir) {
        dir = explicitDir;
    } else {
        const char* base = std::getenv("XDG_RUNTIME_DIR");
        if (!base || !*base) base = "/tmp";
        dir = std::filesystem::path(base) / ("tavik-sim-" + std::to_string(::getuid()));
    }
    // Absolute, so that a process that changes its folder still finds the phone.
    std::error_code ec;
    // If absolute fails, the path is used as given.
    const auto absolute = std::filesystem::absolute(dir, ec);
    dir = (ec ? dir : absolute).lexically_normal();
    // lexically_normal keeps a trailing separator as an empty last name, so /run/x/ would stay
    // /run/x/; this strips it. The root /, having no relative part, is left alone.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    return dir;
}

std::filesystem::path RapiSocketPath() {
    return RuntimeDir() / "rapi.sock";
}

bool PrepareRuntimeDir(const std::filesystem::path& dir, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = dir.string() + ": " + why;
        return false;
    };
    // An already existing entry is accepted here and judged by the checks below; the 0700 mode is
    // subject to the umask as usual.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
    struct stat st{};
    // lstat, not stat, so a link in place of the folder fails the folder check instead of being
    // followed.
    if (::lstat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail("not a folder");
    if (st.st_uid != ::geteuid()) return fail("owned by another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("writable by other users");
    return true;
}

}  // namespace rapi
