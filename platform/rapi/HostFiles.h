// How files of a Linux file system look through Windows eyes: attributes,
// FILETIME stamps, errno as a Win32 error, and wildcard names. Used by the
// PC-side stand-ins and by the phone's server alike.
#pragma once

#include "rapi/WinTypes.h"

#include <cstdint>
#include <string_view>
#include <sys/stat.h>

namespace rapi {

// FILE_ATTRIBUTE_DIRECTORY for folders; READONLY for files without the
// owner's write bit; NORMAL otherwise.
DWORD AttributesFromStat(const struct stat& st);

// 100-ns intervals since 1601-01-01, the FILETIME origin.
std::uint64_t FileTimeFromTimespec(const timespec& ts);

// errno after a failed call on path, as a Win32 error. ENOENT becomes
// ERROR_PATH_NOT_FOUND when the parent folder is missing too.
DWORD Win32ErrorFromErrno(int error, const char* path = nullptr);

// True when name contains '*' or '?'.
bool HasWildcard(std::string_view name);

// '*' matches any run of characters, '?' exactly one; ASCII letters compare
// without case when ignoreCase is set (the phone's file system ignores case).
bool WildcardMatch(std::string_view pattern, std::string_view name, bool ignoreCase);

}  // namespace rapi
