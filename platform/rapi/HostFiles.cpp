/*
 * Maps Linux file facts onto the Windows forms that the file calls report: attributes from a stat
 * record, FILETIME counts from timespecs, Win32 error codes from errno, and '*'/'?' name matching.
 */
#include "rapi/HostFiles.h"

#include <cctype>
#include <cerrno>
#include <string>

namespace rapi {

DWORD AttributesFromStat(const struct stat& st) {
    // A folder is reported only as DIRECTORY even when it is read-only; for files only the owner's
    // write bit counts.
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & S_IWUSR) == 0) return FILE_ATTRIBUTE_READONLY;
    return FILE_ATTRIBUTE_NORMAL;
}

std::uint64_t FileTimeFromTimespec(const timespec& ts) {
    // Shifts the Unix origin back to 1601; a timespec of {0, 0} gives 11644473600 * 10^7 =
    // 116444736000000000 intervals.
    constexpr std::int64_t secondsFrom1601To1970 = 11644473600LL;
    const std::int64_t seconds = static_cast<std::int64_t>(ts.tv_sec) + secondsFrom1601To1970;
    // Times before 1601 clamp to 0 instead of wrapping around as unsigned.
    if (seconds < 0) return 0;
    return static_cast<std::uint64_t>(seconds) * 10000000u + static_cast<std::uint64_t>(ts.tv_nsec / 100);
}

DWORD Win32ErrorFromErrno(int error, const char* path) {
    switch (error) {
    case ENOENT:
        if (path) {
            std::string parent(path);
            const auto slash = parent.find_last_of('/');
            // The parent is "." for a bare name, "/" for "/x", and the text before the last slash
            // otherwise; for "a/b/c" with a missing "a/b" the result is ERROR_PATH_NOT_FOUND.
            parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
            struct stat st{};
            if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
        }
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ELOOP:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EBUSY:
        return ERROR_BUSY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

bool HasWildcard(std::string_view name) {
    return name.find_first_of("*?") != std::string_view::npos;
}

// Keeps only the position of the last '*': on a mismatch the star takes one more character of the
// name and matching resumes just after it. For "a*c" against "abc": 'a' matches, '*' is noted at
// name index 1, 'c' fails against 'b', the star takes 'b', then 'c' matches and the pattern is
// used up.
bool WildcardMatch(std::string_view pattern, std::string_view name, bool ignoreCase) {
    auto same = [ignoreCase](char a, char b) {
        if (!ignoreCase) return a == b;
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    // Names are UTF-8: '?' and the back-tracking step move by whole characters.
    auto nextChar = [name](std::size_t i) {
        ++i;
        while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
        return i;
    };
    // Greedy match with one back-tracking point: linear enough for file names.
    std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n = nextChar(n);
        } else if (p < pattern.size() && pattern[p] != '*' && same(pattern[p], name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            // With no earlier '*' the last branch fails at once.
            n = starN = nextChar(starN);
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace rapi
