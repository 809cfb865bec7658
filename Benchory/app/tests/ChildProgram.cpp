/*
 * Starts a program with posix_spawn, its standard input read from /dev/null and its standard
 * output on a pipe whose read end the object keeps. ReadSome appends whatever one read returns to
 * output_, and WaitForOutput and ReadToEnd call it in a loop against a deadline. WaitExit polls
 * waitpid and sets pid_ to -1 once the child is reaped, so the destructor kills and reaps only a
 * child not yet reaped. RunToEnd chains these calls, and EnvironmentWithout and FindOnPath prepare
 * the environment and program path that the constructor takes.
 */
#include "ChildProgram.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace benchory::dialogtest {

using Clock = std::chrono::steady_clock;

ChildProgram::ChildProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& env, const std::filesystem::path& folder) {
    int out[2];
    // Both ends are close-on-exec so the child keeps only the copy dup2'd onto descriptor 1. If
    // pipe2 fails, pid_ and out_ stay -1 and started() answers false.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string path = program.string();
    std::vector<std::string> args{path};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // posix_spawn wants char* entries, so they point into args, which must outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
}

ChildProgram::~ChildProgram() {
    // pid_ is -1 after WaitExit reaped the child, so no signal goes to a process number reused
    // since.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

void ChildProgram::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

bool ChildProgram::ReadSome(std::chrono::milliseconds timeout) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A negative timeout becomes 0, a poll that returns at once; a timeout (0) or an error (-1)
    // both give false.
    if (::poll(&p, 1, int(std::max<long long>(timeout.count(), 0))) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    // 0 is end of file: every writer has closed the pipe.
    if (n <= 0) return false;
    output_.append(buffer, std::size_t(n));
    return true;
}

bool ChildProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // The remaining time is worked out again each pass, so a 1000 ms timeout with 400 ms gone
        // lets the next poll wait at most 600 ms.
        if (left.count() <= 0 || !ReadSome(left)) return false;
    }
    return true;
}

void ChildProgram::ReadToEnd(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !ReadSome(left)) return;
    }
}

std::optional<int> ChildProgram::WaitExit(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // A child killed by SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() >= end) return std::nullopt;
        ::usleep(20000);
    }
}

std::optional<std::string> RunToEnd(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
    ChildProgram child(program, arguments, env);
    if (!child.started()) return std::nullopt;
    child.ReadToEnd(timeout);
    const auto code = child.WaitExit(timeout);
    // nullopt also compares unequal to 0, so a child still running after the timeout gives
    // nothing; the destructor then kills it.
    if (code != 0) return std::nullopt;
    return child.output();
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name is the text before the first '='; an entry without '=' is compared whole.
        if (std::find(names.begin(), names.end(), entry.substr(0, entry.find('='))) == names.end())
            env.push_back(entry);
    }
    return env;
}

std::optional<std::filesystem::path> FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // An empty element of PATH gives a relative candidate, checked against the current
        // directory.
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        // The last element has no colon after it.
        if (colon == std::string::npos) break;
        rest.erase(0, colon + 1);
    }
    return std::nullopt;
}

}  // namespace benchory::dialogtest
