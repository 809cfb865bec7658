#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pc {

// True when name matches pattern, where '*' stands for any run of characters
// and '?' for one character. Case-sensitive, as Linux file names are.
bool MatchWildcard(std::string_view pattern, std::string_view name);

// Regular files directly in folder whose names match pattern, sorted by name.
std::vector<std::string> FindFiles(const std::string& folder, std::string_view pattern);

// Deletes the matching files; returns how many were deleted.
int DeleteFiles(const std::string& folder, std::string_view pattern);

}  // namespace pc
