// Device paths ("\Program Files\Pelmora.exe") mapped into the phone's root
// folder, for the remote-API server. Backslashes and slashes separate names,
// the leading backslash is optional, "." is dropped and ".." goes up one
// folder; nothing may lead out of the root, neither ".." nor a symbolic link.
//
// A mapped path is only text relative to the root: every file operation opens
// it with OpenBeneath on a descriptor of the root, so that a folder swapped
// for a link while the request is served cannot lead outside either.
#pragma once

#include "rapi/WinTypes.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace tavik::sim {

enum class LastName {
    Resolve,  // follow a link in the last name too (open, attributes)
    Keep,     // leave the last name as it is (delete removes a link, not its target)
    Pattern,  // the last name may hold '*' and '?' (look-up)
};

struct PhonePath {
    std::string relative;        // "Program Files/X.exe"; empty for the root itself
    DWORD error = ERROR_SUCCESS;
    bool isRoot = false;         // the path names the root folder itself

    std::string name() const;    // the last name
    std::string folder() const;  // the folder holding it ("" for the root)
};

// Refusals: ERROR_ACCESS_DENIED for a path that leaves the root by "..",
// ERROR_INVALID_NAME for a text that is not UTF-16 or a name with characters
// the phone does not allow, ERROR_FILENAME_EXCED_RANGE for a name longer
// than the host allows. Touches no file.
PhonePath MapPhonePath(std::u16string_view cePath, LastName last);

enum class Resolver {
    automatic,  // openat2 where the kernel has it, else the walk
    walk,       // name by name with O_NOFOLLOW (kept callable for tests)
};

// openat(rootFd, relative, flags, mode) confined to the folder of rootFd:
// ".." above the root, absolute links that name a place outside it and
// /proc-style magic links fail with EXDEV (or ELOOP); an absolute link to a
// place inside goes on from rootFd. O_NOFOLLOW in flags leaves a link in the last name
// unfollowed. An empty relative opens the root itself. Returns -1 and sets
// errno on failure.
int OpenBeneath(int rootFd, std::string_view relative, int flags, mode_t mode = 0,
                Resolver resolver = Resolver::automatic);

}  // namespace tavik::sim
