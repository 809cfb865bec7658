#include "PhonePath.h"

#include "rapi/Utf16.h"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace tavik::sim {
namespace {

constexpr std::size_t maxHostName = 255;  // NAME_MAX of Linux file systems

bool ValidName(std::string_view name, bool pattern) {
    for (unsigned char c : name) {
        if (c < 0x20) return false;
        switch (c) {
        case '<': case '>': case ':': case '"': case '|':
            return false;
        case '*': case '?':
            if (!pattern) return false;
            break;
        default:
            break;
        }
    }
    return true;
}

}  // namespace

bool InsideRoot(const std::filesystem::path& realRoot, const std::filesystem::path& path) {
    auto r = realRoot.begin();
    auto p = path.begin();
    for (; r != realRoot.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

PhonePath MapPhonePath(const std::filesystem::path& realRoot, std::u16string_view cePath, LastName last) {
    PhonePath result;
    const auto text = rapi::Utf16ToUtf8(cePath);
    if (!text) {
        result.error = ERROR_INVALID_NAME;
        return result;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text->size()) {
        std::size_t end = text->find_first_of("\\/", start);
        if (end == std::string::npos) end = text->size();
        std::string part = text->substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) {
                result.error = ERROR_ACCESS_DENIED;
                return result;
            }
            parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!ValidName(parts[i], last == LastName::Pattern && i + 1 == parts.size())) {
            result.error = ERROR_INVALID_NAME;
            return result;
        }
        if (parts[i].size() > maxHostName) {
            result.error = ERROR_FILENAME_EXCED_RANGE;
            return result;
        }
    }

    // Follow every link on the part of the path that exists and check that it
    // stays inside; what does not exist yet is appended as it stands.
    std::filesystem::path current = realRoot;
    bool walking = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::filesystem::path next = current / parts[i];
        const bool lastName = i + 1 == parts.size();
        struct stat st{};
        if (!walking || (lastName && last != LastName::Resolve) || ::lstat(next.c_str(), &st) != 0) {
            walking = false;
            current = next;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const auto target = std::filesystem::canonical(next, ec);
            // A dangling link is refused too: creating through it would create its target.
            if (ec || !InsideRoot(realRoot, target)) {
                result.error = ERROR_ACCESS_DENIED;
                return result;
            }
            current = target;
        } else {
            current = next;
        }
    }
    result.host = current;
    result.isRoot = parts.empty();
    return result;
}

}  // namespace tavik::sim
