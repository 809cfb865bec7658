// Device paths ("\Program Files\Pelmora.exe") mapped into the phone's root
// folder, for the remote-API server. Backslashes and slashes separate names,
// the leading backslash is optional, "." is dropped and ".." goes up one
// folder; nothing may lead out of the root, neither ".." nor a symbolic link.
#pragma once

#include "rapi/WinTypes.h"

#include <filesystem>
#include <string_view>

namespace tavik::sim {

enum class LastName {
    Resolve,  // follow a link in the last name too (open, attributes)
    Keep,     // leave the last name as it is (delete removes a link, not its target)
    Pattern,  // the last name may hold '*' and '?' (look-up)
};

struct PhonePath {
    std::filesystem::path host;  // valid when error is ERROR_SUCCESS
    DWORD error = ERROR_SUCCESS;
    bool isRoot = false;         // the path names the root folder itself
};

// realRoot must be canonical. Refusals: ERROR_ACCESS_DENIED for a path that
// leaves the root, ERROR_INVALID_NAME for a text that is not UTF-16 or a name
// with characters the phone does not allow, ERROR_FILENAME_EXCED_RANGE for a
// name longer than the host allows.
PhonePath MapPhonePath(const std::filesystem::path& realRoot, std::u16string_view cePath, LastName last);

// True when path (canonical) is realRoot or lies below it.
bool InsideRoot(const std::filesystem::path& realRoot, const std::filesystem::path& path);

}  // namespace tavik::sim
