// Runs the real benchory-dashboard as a child process: its arguments and
// environment, the address it prints once it listens, its exit and output.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace benchory::dashboard::testing {

class DashboardProcess {
public:
    // Starts the program with --port 0 added; check started().
    DashboardProcess(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {});
    ~DashboardProcess();  // SIGTERM, then waits
    DashboardProcess(const DashboardProcess&) = delete;
    DashboardProcess& operator=(const DashboardProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The port once it printed its address; none when it ended first.
    std::optional<int> WaitListening(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Its exit code once it ended (128 + signal when killed).
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    static std::filesystem::path Program();

private:
    bool Pump(int timeoutMs);  // false once both pipes are closed

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    std::optional<int> exit_;
};

}  // namespace benchory::dashboard::testing
