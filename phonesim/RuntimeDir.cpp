/*
 * Works out the emulator's runtime folder path and creates it or checks that it is private before
 * sockets go into it. RuntimeDirPath takes the shared lookup and makes it absolute and normal, and
 * PrepareRuntimeDir then creates any missing parents before it hands the folder to
 * OpenPrivateFolder with closed access. OpenPrivateFolder creates the folder when missing, opens
 * it without following a link and checks the owner and mode on the opened descriptor. It also
 * takes a base descriptor, so callers can check folders below one already opened.
 */
#include "RuntimeDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "rapi/RuntimeDir.h"

namespace tavik::sim {

// The lookup is the remote-API client's, so that the client and the emulator
// always agree on the folder.
std::filesystem::path RuntimeDirPath() {
    std::filesystem::path dir = rapi::RuntimeDir();
    std::error_code ec;
    auto absolute = std::filesystem::absolute(dir, ec);
    // When absolute fails, the path is kept as the lookup gave it; normalising turns "/a/b/../c/"
    // into "/a/c/", whose empty filename the next step removes.
    dir = (ec ? dir : absolute).lexically_normal();
    // "dir/" would make lstat follow a symbolic link in the owner check.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    return dir;
}

void CreateParentFolders(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    // Walks upward until a folder exists; for "/a/b/c" with only "/a" present, "/a/b" is collected
    // and created. An exists error counts as missing.
    for (auto p = dir.parent_path(); !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        // The root is its own parent, so this stops the walk there.
        if (p == p.parent_path()) break;
    }
    // Outermost first; a folder that appears meanwhile is left as it is.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
}

Fd OpenPrivateFolder(int at, const std::filesystem::path& dir, FolderAccess access, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return Fd();
    };
    // EEXIST is accepted so that whatever already stands there goes through the open and the
    // checks below.
    if (::mkdirat(at, dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
    // O_NOFOLLOW gives ELOOP for a link in the last component, and O_DIRECTORY gives ENOTDIR for a
    // file.
    Fd fd(::openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) return fail("not a folder (a link or a file stands there)");
        return fail(std::strerror(errno));
    }
    struct stat st {};
    // The checks read the opened descriptor, so they hold for the very folder returned, not a path
    // that could be swapped afterwards.
    if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
    if (st.st_uid != ::geteuid()) return fail("owned by another user");
    // Mode 0755 passes othersMayRead but fails closed; closed allows no group or other bits at
    // all.
    const mode_t forbidden = access == FolderAccess::closed ? mode_t(S_IRWXG | S_IRWXO) : mode_t(S_IWGRP | S_IWOTH);
    if ((st.st_mode & forbidden) != 0) {
        return fail(access == FolderAccess::closed ? "open to other users (the mode must be 0700)"
                                                   : "writable by other users");
    }
    return fd;
}

bool PrepareRuntimeDir(const std::filesystem::path& dir, std::string* error) {
    CreateParentFolders(dir);
    std::string why;
    // Only the checks matter here; the descriptor closes right away.
    if (OpenPrivateFolder(AT_FDCWD, dir, FolderAccess::closed, &why)) return true;
    if (error) *error = "runtime folder " + dir.string() + ": " + why;
    return false;
}

}  // namespace tavik::sim
