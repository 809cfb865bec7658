#include "Profile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pc {
namespace {

constexpr std::string_view blanks = " \t\r\n\v\f";

std::string_view Trim(std::string_view s) {
    auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Reads the file into lines without their line ends. Missing file: true with
// no lines. Any other failure: false.
bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    // A link in the file's place is not the file: it reads as no file, so its
    // target is never taken in (nor written back beside our keys), and the
    // writer's rename replaces the link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ELOOP;
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return false;
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) return false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
    return true;
}

std::string_view SectionName(std::string_view line) {
    auto t = Trim(line);
    if (t.size() < 2 || t.front() != '[') return {};
    auto close = t.find(']');
    if (close == std::string_view::npos) return {};
    return Trim(t.substr(1, close - 1));
}

bool IsSectionHeader(std::string_view line) {
    auto t = Trim(line);
    return !t.empty() && t.front() == '[' && t.find(']') != std::string_view::npos;
}

// The key of a "key=value" line, empty for other lines.
std::string_view KeyOf(std::string_view line) {
    auto t = Trim(line);
    if (t.empty() || t.front() == ';' || t.front() == '[') return {};
    auto eq = t.find('=');
    if (eq == std::string_view::npos) return {};
    return Trim(t.substr(0, eq));
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

long GetPrivateProfileInt(const std::string& section, const std::string& key, long defaultValue,
                          const std::string& path) {
    std::vector<std::string> lines;
    if (!ReadLines(path, lines)) return defaultValue;
    bool inSection = false;
    for (const auto& line : lines) {
        if (IsSectionHeader(line)) {
            inSection = SameName(SectionName(line), section);
            continue;
        }
        if (!inSection || !SameName(KeyOf(line), key)) continue;
        auto value = Trim(std::string_view(line).substr(line.find('=') + 1));
        std::string text(value);
        return std::strtol(text.c_str(), nullptr, 10);
    }
    return defaultValue;
}

bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path) {
    std::vector<std::string> lines;
    if (!ReadLines(path, lines)) return false;

    const std::string keyLine = key + "=" + value;
    bool inSection = false, written = false;
    std::size_t sectionEnd = std::string::npos;  // index after the section's last line
    for (std::size_t i = 0; i < lines.size() && !written; ++i) {
        if (IsSectionHeader(lines[i])) {
            if (inSection) break;
            inSection = SameName(SectionName(lines[i]), section);
            if (inSection) sectionEnd = i + 1;
            continue;
        }
        if (!inSection) continue;
        if (SameName(KeyOf(lines[i]), key)) {
            lines[i] = keyLine;
            written = true;
        } else if (!Trim(lines[i]).empty()) {
            sectionEnd = i + 1;
        }
    }
    if (!written) {
        if (sectionEnd != std::string::npos) {
            lines.insert(lines.begin() + long(sectionEnd), keyLine);
        } else {
            lines.push_back("[" + section + "]");
            lines.push_back(keyLine);
        }
    }

    std::string text;
    for (const auto& line : lines) text += line + "\r\n";

    // Write beside the file under a new name of its own (never through a
    // link, never one another writer uses) and rename over it, so a failed
    // write loses nothing and a planted link is replaced, not followed.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, text);
    ok = (::close(fd) == 0) && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace pc
