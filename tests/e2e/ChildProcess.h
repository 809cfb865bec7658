// A program run as a child process for an end-to-end test: its standard
// input fed from a text (then end of input), its standard output and error
// collected, its environment the test's own with a few entries replaced.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct ChildResult {
    int status = -1;  // exit code, or 128 + the signal that ended it; -1 not started
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills and reaps a child that still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program's path. env entries ("NAME=value") replace or
    // add to the inherited environment. input is all the child will read.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               std::string_view input = {}, std::string* error = nullptr);

    // Collects output until standard error holds text or the child has
    // closed its outputs; true when the text came.
    bool waitForErr(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    void kill(int signal);

    // Collects the rest of the output and reaps the child; one that is still
    // running after timeout is killed.
    ChildResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(90));

    pid_t pid() const { return pid_; }

private:
    // Reads what is there within timeout; false once both outputs are closed.
    bool collect(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    ChildResult result_;
};

// Starts the program, waits for it and returns what it did.
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     std::string_view input = {});

}  // namespace e2e
