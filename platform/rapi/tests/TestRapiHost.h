// A small phone for the remote-API tests: a temporary root folder, switches
// for "answering" and the fault knobs, and a record of log lines and program
// starts. Thread-safe, since the server calls it from its own thread.
#pragma once

#include "RapiHost.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace rapitest {

// A fresh folder under /tmp, removed with everything in it at the end. Short,
// so that a socket path inside it fits.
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

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);
// n bytes of a pattern that does not repeat at any power of two.
std::string Pattern(std::size_t n, unsigned seed = 1);

class TestRapiHost : public tavik::sim::RapiHost {
public:
    struct Start {
        std::filesystem::path program;
        std::string commandLine;
    };

    explicit TestRapiHost(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path phoneRoot() const override { return root_; }
    bool rapiAnswering() const override;
    tavik::sim::RapiFaults rapiFaults() const override;
    std::uint32_t startProgram(const std::filesystem::path& hostPath, const std::string& commandLine,
                               std::uint32_t& processId) override;
    void log(const std::string& line) override;

    void setAnswering(bool answering);
    void setFaults(const tavik::sim::RapiFaults& faults);
    // Sets the dropConnection fault once n more requests have been served.
    void dropConnectionAfterRequests(int n);
    // What startProgram answers (0: started, with process id 4242).
    void setStartResult(std::uint32_t error);

    std::vector<std::string> logLines() const;
    std::vector<Start> starts() const;

private:
    mutable std::mutex mutex_;
    std::filesystem::path root_;
    bool answering_ = true;
    tavik::sim::RapiFaults faults_;
    int requestsBeforeDrop_ = -1;
    std::uint32_t startResult_ = 0;
    std::vector<std::string> log_;
    std::vector<Start> starts_;
};

}  // namespace rapitest
