#include "CePath.h"

#include "CodePage.h"

#include <vector>

namespace ce {
namespace {

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// True when path lies in root or is root; both must be canonical or weakly canonical.
bool Inside(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> MapCePath(const std::filesystem::path& root, std::string_view cePath,
                                               std::string* error) {
    const std::string shown(cePath.substr(0, cePath.find('\0')));
    if (cePath.find('\0') != std::string_view::npos) {
        SetError(error, "CE path " + shown + " holds a NUL character");
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= cePath.size()) {
        std::size_t end = cePath.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = cePath.size();
        const std::string_view part = cePath.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) {
                SetError(error, "CE path " + shown + " leaves the phone root");
                return std::nullopt;
            }
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }

    std::error_code ec;
    const std::filesystem::path realRoot = std::filesystem::canonical(root, ec);
    if (ec) {
        SetError(error, "phone root " + root.string() + " is not usable: " + ec.message());
        return std::nullopt;
    }
    std::filesystem::path mapped = root;
    for (std::string_view part : parts) mapped /= std::filesystem::path(std::string(part));

    // Symbolic links inside the phone may point anywhere: follow each one on
    // the existing part of the path and make sure it stays below the root. A
    // link that leads nowhere is refused too, since creating a file through it
    // would create its target.
    std::filesystem::path current = realRoot;
    for (std::string_view part : parts) {
        const std::filesystem::path next = current / std::filesystem::path(std::string(part));
        const std::filesystem::file_status status = std::filesystem::symlink_status(next, ec);
        if (ec || !std::filesystem::exists(status)) break;  // the rest does not exist yet
        if (!std::filesystem::is_symlink(status)) {
            current = next;
            continue;
        }
        const std::filesystem::path target = std::filesystem::canonical(next, ec);
        if (ec) {
            SetError(error, "CE path " + shown + " goes through a broken link: " + ec.message());
            return std::nullopt;
        }
        if (!Inside(realRoot, target)) {
            SetError(error, "CE path " + shown + " leads out of the phone root");
            return std::nullopt;
        }
        current = target;
    }
    return mapped;
}

std::optional<std::filesystem::path> MapCePath(const std::filesystem::path& root, std::u16string_view cePath,
                                               std::string* error) {
    const std::optional<std::string> text = Utf16ToUtf8(cePath);
    if (!text) {
        SetError(error, "CE path " + Utf16ToUtf8Lossy(cePath) + " is not valid UTF-16");
        return std::nullopt;
    }
    return MapCePath(root, *text, error);
}

}  // namespace ce
