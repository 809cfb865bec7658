// A program the tests start as its own process: its standard output on a
// pipe, no standard input, the environment and folder given. Killed and
// reaped at the end if it still runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace benchory::dialogtest {

class ChildProgram {
public:
    // folder: where it starts; empty: this process's current directory.
    ChildProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& env, const std::filesystem::path& folder = {});
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    const std::string& output() const { return output_; }

    // Reads the output until it holds text or the time is up.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // Reads the output until it ends (the program closed it or ended).
    void ReadToEnd(std::chrono::milliseconds timeout);
    // The exit status (exit code, or 128 + signal) once it has ended in time.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);

private:
    // One read of what is there, waiting at most timeout; false at the end.
    bool ReadSome(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// Runs program to its end (at most timeout): its output, or nothing when it
// failed to start, ended with another code than 0 or ran too long.
std::optional<std::string> RunToEnd(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& env, std::chrono::milliseconds timeout);

// This process's environment without the entries named.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names);

// The program's full path when the search path has it.
std::optional<std::filesystem::path> FindOnPath(const std::string& name);

}  // namespace benchory::dialogtest
