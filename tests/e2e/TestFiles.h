// Files for end-to-end tests: a private temporary folder, whole-file reads
// and writes, recognisable contents and the station flag file's text.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>

namespace e2e {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
bool WriteFile(const std::filesystem::path& path, const std::string& data);

// size bytes that differ with seed and show where a copy went wrong.
std::string Pattern(std::size_t size, unsigned seed);

// A freshly written station flag file with these six values, in station order.
std::string FlagFileText(const std::array<int, 6>& values);

}  // namespace e2e
