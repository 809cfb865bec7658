/*
 * Works out where the executable reads its programs from and where it writes working files, by
 * telling a build tree from an installed <prefix>/bin layout. ProgramPath reads the executable's
 * path from /proc/self/exe, FolderOf strips the last name, and InstalledProgramFolder decides the
 * layout by looking for lib/benchory beside bin. ProgramFolder and RunsInstalled both rebuild that
 * answer on every call. WorkingFolder uses the program folder in a build tree; installed, it
 * derives a state folder from XDG_STATE_HOME or HOME and creates it on the way.
 */
#include "ProgramFolder.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef BENCHORY_INSTALLED_PROGRAM_DIR
#define BENCHORY_INSTALLED_PROGRAM_DIR "lib/benchory"
#endif

namespace pc {

namespace {

// "/a/b" gives "/a" and "/a" gives "/"; a name without any slash gives empty.
std::string FolderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// <prefix>/lib/benchory when the executable runs from <prefix>/bin and that
// folder exists; empty in a build tree, whose bin/ has no such sibling.
std::string InstalledProgramFolder(const std::string& executableFolder) {
    const std::string prefix = FolderOf(executableFolder);
    // For "/usr/bin" the prefix is "/usr" and the last name "bin" passes; "/bin" has prefix "/",
    // which is then dropped so the result is "/lib/benchory", not "//lib/benchory".
    if (prefix.empty() || executableFolder.substr(executableFolder.rfind('/') + 1) != "bin") return {};
    const std::string folder = (prefix == "/" ? "" : prefix) + "/" + BENCHORY_INSTALLED_PROGRAM_DIR;
    return IsFolder(folder) ? folder : std::string();
}

// mkdir -p with mode 0700 for each folder it creates.
void CreateFolders(const std::string& path) {
    // The search starts at 1 so that the leading slash of an absolute path never makes an empty
    // first part; for "/a/b" the parts are "/a" and then the whole path, once find returns npos.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        // Parts that already exist are passed over; any other failure stops the walk, so the
        // deeper folders are not tried.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        if (slash == std::string::npos) return;
    }
}

}  // namespace

std::string ProgramPath() {
    char buffer[PATH_MAX];
    // One byte is kept in reserve; readlink adds no terminator, so the length n bounds the string.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, std::size_t(n));
}

std::string ProgramFolder() {
    const std::string executableFolder = FolderOf(ProgramPath());
    const std::string installed = InstalledProgramFolder(executableFolder);
    return installed.empty() ? executableFolder : installed;
}

bool RunsInstalled() { return !InstalledProgramFolder(FolderOf(ProgramPath())).empty(); }

std::string StateFolderFrom(const char* xdgStateHome, const char* home) {
    if (xdgStateHome && *xdgStateHome == '/') return std::string(xdgStateHome) + "/benchory";
    if (home && *home == '/') return std::string(home) + "/.local/state/benchory";
    return {};
}

std::string WorkingFolder() {
    if (!RunsInstalled()) return ProgramFolder();
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to the home folder in the user's password entry.
    if (!home || !*home) {
        if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
    }
    const std::string folder = StateFolderFrom(std::getenv("XDG_STATE_HOME"), home);
    if (!folder.empty()) CreateFolders(folder);
    return folder;
}

}  // namespace pc
