// CE paths ("\Program Files\Pelmora.txt") mapped into the phone's root folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ce {

// Maps a CE path to a path inside root. Backslashes and slashes separate
// folders; every CE path starts at the root, with or without its leading
// backslash; "." is dropped and ".." goes up one folder. Refused (nullopt):
// a path that would climb above root, a path with a NUL character, and a
// path whose existing part leads out of root through a symbolic link. Names
// are matched case-sensitively, as Linux stores them. The root itself must exist.
// The text is UTF-8 (the file names of Linux).
std::optional<std::filesystem::path> MapCePath(const std::filesystem::path& root, std::string_view cePath,
                                               std::string* error = nullptr);

// The same for a UTF-16 CE path, as the phone's programs hold it.
std::optional<std::filesystem::path> MapCePath(const std::filesystem::path& root, std::u16string_view cePath,
                                               std::string* error = nullptr);

}  // namespace ce
