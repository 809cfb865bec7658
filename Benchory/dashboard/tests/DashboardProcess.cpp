/*
 * Runs benchory-dashboard with posix_spawn, with its standard output and error on two pipes and
 * its standard input on /dev/null. Pump alone reads the pipes, and it runs only inside
 * WaitListening and WaitExit, so out_ and err_ grow only while a test waits in one of them.
 * WaitExit reaps the child and drains both pipes. The destructor sends SIGTERM to a child not yet
 * reaped, then SIGKILL after ten seconds.
 */
#include "DashboardProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace benchory::dashboard::testing {

namespace fs = std::filesystem;

fs::path DashboardProcess::Program() { return fs::path(BENCHORY_PROGRAM_DIR) / "benchory-dashboard"; }

DashboardProcess::DashboardProcess(const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
    int out[2], err[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies on descriptors 1
    // and 2 do not carry the flag, so the program keeps those.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    // --port 0 makes the program choose a free port and print it, which WaitListening reads.
    std::vector<std::string> argv{Program().string(), "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp;
    for (char** e = environ; *e; ++e) envp.emplace_back(*e);
    for (const auto& [name, value] : env) envp.push_back(name + "=" + value);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : envp) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The write ends are closed here, so a read returns 0 once the child's copies close.
    outFd_ = out[0];
    errFd_ = err[0];
}

DashboardProcess::~DashboardProcess() {
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGTERM);
        if (!WaitExit(std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            WaitExit(std::chrono::seconds(10));
        }
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

bool DashboardProcess::Pump(int timeoutMs) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) return false;
    if (::poll(fds, 2, timeoutMs) <= 0) return true;
    int* owners[2] = {&outFd_, &errFd_};
    std::string* texts[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            texts[i]->append(buffer, std::size_t(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            *owners[i] = -1;
        }
    }
    return true;
}

std::optional<int> DashboardProcess::WaitListening(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    const std::string marker = "http://127.0.0.1:";
    while (std::chrono::steady_clock::now() < end) {
        const auto at = out_.find(marker);
        if (at != std::string::npos && out_.find('\n', at) != std::string::npos)
            return std::atoi(out_.c_str() + at + marker.size());
        if (!Pump(50)) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<int> DashboardProcess::WaitExit(std::chrono::milliseconds timeout) {
    if (exit_ || pid_ <= 0) return exit_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // After reaping, both pipes are read to their end, so out_ and err_ hold everything
            // the program wrote.
            while (Pump(0) && (outFd_ >= 0 || errFd_ >= 0)) {}
            // A child killed by SIGTERM, for example, gives 128 + 15 = 143.
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_;
        }
        Pump(20);
    }
    return std::nullopt;
}

}  // namespace benchory::dashboard::testing
