// A temporary phone for tests: a root folder with "\Windows" and
// "\Program Files", removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

// Builds a throwaway phone file tree for one test: the constructor makes a unique folder under the
// system temp directory, aborting if that fails, and creates root/Windows and root/Program Files
// beneath it. The destructor deletes the whole base folder. Write and Read move raw bytes in
// binary mode, so tests can compare files byte for byte.
class PhoneFolder {
public:
    PhoneFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-test-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in the buffer in place, which is why pattern is passed
        // mutable and then kept as base_.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        base_ = pattern;
        std::filesystem::create_directories(root() / "Windows");
        std::filesystem::create_directories(root() / "Program Files");
    }
    ~PhoneFolder() {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    PhoneFolder(const PhoneFolder&) = delete;
    PhoneFolder& operator=(const PhoneFolder&) = delete;

    const std::filesystem::path& base() const { return base_; }
    std::filesystem::path root() const { return base_ / "root"; }
    std::filesystem::path flagFile() const { return root() / "Program Files" / "Pelmora.txt"; }

    static void Write(const std::filesystem::path& file, const std::string& bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static std::string Read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path base_;
};
