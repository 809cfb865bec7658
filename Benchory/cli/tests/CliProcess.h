// Runs the real benchory-cli as a child process against an emulated phone:
// its own environment, standard input from /dev/null or a pseudo-terminal,
// its output and exit code collected.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace benchory::cli::testing {

struct CliOutcome {
    int exitCode = -1;  // 128 + signal when killed, -1 when it did not end in time
    std::string out;    // standard output (on a terminal: everything it printed)
    std::string err;
    std::vector<nlohmann::json> json;  // each line of out that is a JSON object

    // The first JSON object; a null value when there is none.
    nlohmann::json first() const { return json.empty() ? nlohmann::json() : json.front(); }
};

struct CliSetup {
    std::filesystem::path simDir;    // TAVIK_SIM_DIR
    std::filesystem::path auditLog;  // BENCHORY_AUDIT_LOG
    bool terminal = false;           // stdin, stdout and stderr on a pseudo-terminal
    std::vector<std::pair<std::string, std::string>> env;  // more variables
    std::filesystem::path program;   // another program to run (a shell); default benchory-cli
    std::filesystem::path workDir;   // its current folder; default the test's
};

class CliProcess {
public:
    // Starts benchory-cli with the arguments; check started().
    CliProcess(const CliSetup& setup, const std::vector<std::string>& args);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Bytes for its terminal (answers to a question); needs setup.terminal.
    void Type(const std::string& text);
    // Waits for the end, collecting the output; kills it after the time-out.
    CliOutcome Wait(std::chrono::milliseconds timeout = std::chrono::seconds(90));
    void Signal(int signal);
    // What it has printed so far (for waiting on a prompt).
    const std::string& outputSoFar();

    static std::filesystem::path Program();

private:
    void Pump(int timeoutMs);

    pid_t pid_ = -1;
    int outFd_ = -1;  // stdout pipe, or the terminal's master side
    int errFd_ = -1;
    std::string out_, err_;
};

// Starts, waits, returns the outcome.
CliOutcome RunCli(const CliSetup& setup, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(90));

}  // namespace benchory::cli::testing
