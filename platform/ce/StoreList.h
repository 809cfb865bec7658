// The store list file: which stores the phone has and which flash image backs
// each. UTF-8 text, one store per line, three fields separated by TABs:
// device name ("DSK1:"), storage-profile name ("MSFlash"), flash image path
// (absolute, or relative to the list file's folder). Blank lines and lines
// starting with "#" are ignored; any other malformed line is an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ce {

struct StoreEntry {
    std::string deviceName;
    std::string profileName;
    std::filesystem::path image;
};

// The stores in file order; fails with "file:line: reason" on a bad line.
std::optional<std::vector<StoreEntry>> ParseStoreList(std::string_view text, const std::filesystem::path& listFile,
                                                      std::string* error = nullptr);

std::optional<std::vector<StoreEntry>> ReadStoreList(const std::filesystem::path& listFile,
                                                     std::string* error = nullptr);

}  // namespace ce
