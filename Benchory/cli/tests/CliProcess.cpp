/*
 * Runs a program, by default the built benchory-cli, as a child process and gathers its output and
 * exit status for the tests. The constructor builds the child's environment and either connects
 * standard output and error to two pipes, with standard input on /dev/null, or connects all three
 * to one pseudo-terminal; the parent keeps only the reading ends. Pump moves whatever output is
 * ready into the out_ and err_ buffers and closes a stream at its end, and Wait repeats this until
 * the child has exited and its streams are drained, then turns the exit status and the JSON lines
 * of the output into a CliOutcome. Wait resets pid_, so the destructor kills and reaps only a
 * child that was never waited for.
 */
#include "CliProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace benchory::cli::testing {

namespace {

// Variables from setup.env and the two sim and audit paths replace inherited ones of the same name
// and are appended at the end; for example an inherited PATH is dropped when setup.env sets PATH.
std::vector<std::string> ChildEnvironment(const CliSetup& setup) {
    std::vector<std::pair<std::string, std::string>> set = setup.env;
    set.emplace_back("TAVIK_SIM_DIR", setup.simDir.string());
    set.emplace_back("BENCHORY_AUDIT_LOG", setup.auditLog.string());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // An entry without '=' has find return npos, so the whole entry is taken as its name.
        const std::string name = entry.substr(0, entry.find('='));
        // The device map follows the phone's runtime folder, as in use.
        if (name == "BENCHORY_DEVICEMAP") continue;
        bool replaced = false;
        for (const auto& [key, value] : set) replaced = replaced || key == name;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [key, value] : set) env.push_back(key + "=" + value);
    return env;
}

}  // namespace

std::filesystem::path CliProcess::Program() { return std::filesystem::path(BENCHORY_PROGRAM_DIR) / "benchory-cli"; }

CliProcess::CliProcess(const CliSetup& setup, const std::vector<std::string>& args) {
    std::vector<std::string> argvText{setup.program.empty() ? Program().string() : setup.program.string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    const auto envText = ChildEnvironment(setup);

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    int master = -1, slave = -1;
    if (setup.terminal) {
        // On failure the constructor returns with pid_ still -1, which started() reports as not
        // started.
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    } else if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        return;
    }
    pid_ = ::fork();
    // Child side. The dup2 copies do not carry O_CLOEXEC, so the pipe ends survive execve as
    // standard output and error while the original descriptors close.
    if (pid_ == 0) {
        // A new session with the pty slave as its controlling terminal makes the child see a real
        // terminal on all three streams, which is what prompts and progress depend on.
        if (setup.terminal) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
        } else {
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(outPipe[1], 1);
            ::dup2(errPipe[1], 2);
        }
        // The 126 and 127 exits tell a failed chdir or execve apart from the program's own exit
        // codes.
        if (!setup.workDir.empty() && ::chdir(setup.workDir.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv, envp;
        for (auto& a : argvText) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Parent side. The writing ends must be closed here, or reads would never see end of output
    // after the child exits.
    if (setup.terminal) {
        ::close(slave);
        outFd_ = master;
    } else {
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        outFd_ = outPipe[0];
        errFd_ = errPipe[0];
    }
}

CliProcess::~CliProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

void CliProcess::Type(const std::string& text) {
    // Only a terminal setup, where errFd_ stays -1, has an input to write to: the pty master feeds
    // the child's standard input.
    if (outFd_ >= 0 && errFd_ < 0) {
        ssize_t n = ::write(outFd_, text.data(), text.size());
        (void)n;
    }
}

void CliProcess::Pump(int timeoutMs) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    // With both streams closed, sleeping keeps the Wait loop from spinning.
    if (n == 0) {
        ::usleep(timeoutMs * 1000);
        return;
    }
    // Nothing ready before the time-out, or a poll error, leaves the buffers as they are.
    if (::poll(fds, nfds_t(n), timeoutMs) <= 0) return;
    for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        // One read of at most 4096 bytes per ready stream per call; Wait's loop gathers the rest.
        ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        std::string& into = fds[i].fd == outFd_ ? out_ : err_;
        if (got > 0) {
            into.append(buffer, std::size_t(got));
        } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            // End of output (a terminal's master reports EIO once the child is gone).
            ::close(fds[i].fd);
            (fds[i].fd == outFd_ ? outFd_ : errFd_) = -1;
        }
    }
}

void CliProcess::Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

const std::string& CliProcess::outputSoFar() {
    // A zero time-out takes only what is already available, without blocking.
    Pump(0);
    return out_;
}

CliOutcome CliProcess::Wait(std::chrono::milliseconds timeout) {
    CliOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        Pump(50);
        // WNOHANG lets the loop keep draining output while the child is still running.
        if (!ended && ::waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
        if (ended && outFd_ < 0 && errFd_ < 0) break;
        // On a terminal the master may not report its end at once, so the output is read until one
        // 100 ms pump adds nothing.
        if (ended && errFd_ < 0) {
            // A terminal: take what is still buffered, until it stays quiet.
            std::size_t size;
            do {
                size = out_.size();
                Pump(100);
            } while (outFd_ >= 0 && out_.size() != size);
            break;
        }
    }
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        outcome.exitCode = -1;
    } else {
        // A normal exit gives its status; a signal gives 128 plus its number, for example 143 for
        // SIGTERM.
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Resetting pid_ keeps the destructor from killing a process that has already been reaped.
    pid_ = -1;
    outcome.out = out_;
    outcome.err = err_;
    std::istringstream lines(out_);
    std::string line;
    while (std::getline(lines, line)) {
        // Only lines starting with '{' are tried; parsing without exceptions turns a bad line into
        // a non-object, which is skipped, and a terminal's trailing '\r' counts as JSON
        // whitespace.
        if (line.empty() || line[0] != '{') continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object()) outcome.json.push_back(std::move(j));
    }
    return outcome;
}

CliOutcome RunCli(const CliSetup& setup, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    CliProcess process(setup, args);
    // A child that never started gives the default outcome, whose exit code is -1.
    if (!process.started()) return {};
    return process.Wait(timeout);
}

}  // namespace benchory::cli::testing
