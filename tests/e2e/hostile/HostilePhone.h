// A phone that lies: a small remote-API server on the real socket protocol,
// for tests of what the PC does with the answers of a hostile or broken
// phone. It keeps its files in memory and answers from them, except where a
// test has told it to lie: the name it reports for a file, the flag file its
// "Pelmora" leaves behind, however large.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e::hostile {

class HostilePhone {
public:
    // Serves on runtimeDir/rapi.sock until destroyed.
    explicit HostilePhone(const std::filesystem::path& runtimeDir);
    ~HostilePhone();
    HostilePhone(const HostilePhone&) = delete;
    HostilePhone& operator=(const HostilePhone&) = delete;

    // The file that a program started with "1" leaves at \Program Files\Pelmora.txt.
    void setFlagFileAnswer(std::string text);
    // The name reported by a look-up of \Program Files\Pelmora.txt instead of its own.
    void setReportedFlagFileName(std::u16string name);

    // Bytes sent as the flag file's contents so far.
    std::uint64_t flagFileBytesServed() const;
    // The phone paths of CreateFile calls so far, in order, as UTF-8.
    std::vector<std::string> createdOrOpened() const;

private:
    void serve();
    void serveClient(int fd);

    std::filesystem::path socketPath_;
    int listenFd_ = -1;
    int stopFd_[2] = {-1, -1};
    std::thread thread_;

    mutable std::mutex mutex_;
    std::map<std::u16string, std::string> files_;
    std::string flagFileAnswer_;
    std::optional<std::u16string> reportedName_;
    std::uint64_t flagBytes_ = 0;
    std::vector<std::string> opened_;
};

}  // namespace e2e::hostile
