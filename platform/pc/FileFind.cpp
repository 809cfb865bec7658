/*
 * Finds the regular files in one folder whose names match a wildcard, and deletes them.
 * DeleteFiles calls FindFiles, which lists the folder, keeps the names that MatchWildcard accepts
 * and returns their full paths sorted.
 */
#include "FileFind.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace pc {

bool MatchWildcard(std::string_view pattern, std::string_view name) {
    // Iterative match with one backtrack point: linear in practice, no recursion.
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // On a mismatch after a '*', the star takes one more character and matching restarts
            // after it. For "*b" against "ab", 'b' fails on 'a', so mark moves from 0 to 1, and
            // 'b' then matches 'b'.
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::vector<std::string> FindFiles(const std::string& folder, std::string_view pattern) {
    std::vector<std::string> found;
    std::error_code ec;
    // A failure to open the folder or to advance ends the loop without a report, so an unreadable
    // folder gives an empty list.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        std::string name = it->path().filename().string();
        if (MatchWildcard(pattern, name)) found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

int DeleteFiles(const std::string& folder, std::string_view pattern) {
    int deleted = 0;
    for (const auto& path : FindFiles(folder, pattern)) {
        std::error_code ec;
        // Files that cannot be removed are skipped and not counted.
        if (std::filesystem::remove(path, ec)) ++deleted;
    }
    return deleted;
}

}  // namespace pc
