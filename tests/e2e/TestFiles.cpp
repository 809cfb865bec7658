/*
 * Helpers for the end-to-end tests: a temporary folder made with mkdtemp and removed with
 * everything in it, whole-file binary reads and truncating writes, a seeded byte pattern, and the
 * station flag file's text.
 */
#include "TestFiles.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "StationTable.h"

namespace e2e {

// An empty TMPDIR counts as unset. If mkdtemp fails, path_ stays empty and the destructor removes
// nothing.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/benchory-e2e-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteFile(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    // True only if every write and the flush succeeded.
    return bool(out.flush());
}

// The same seed always gives the same bytes. Each byte is bits 16 to 23 of the next generator
// state.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return data;
}

// A "[Pelmora]" header, then one name=value line per station in stationTable order, each ending in
// CRLF.
std::string FlagFileText(const std::array<int, 6>& values) {
    std::ostringstream text;
    text << "[Pelmora]\r\n";
    for (std::size_t i = 0; i < values.size(); ++i)
        text << benchory::stationTable[i].name << '=' << values[i] << "\r\n";
    return text.str();
}

}  // namespace e2e
