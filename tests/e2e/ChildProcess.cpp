/*
 * Runs a program as a child with posix_spawn, feeding its standard input from a memory file and
 * reading its standard output and error through two pipes, then returns both outputs and its exit
 * status. start creates the input file, the pipes and the merged environment, spawns the child and
 * keeps the pipes' read ends in out_ and err_. collect polls those ends and appends what arrives
 * to result_. waitForErr and finish call collect in a loop, and finish then reaps the child with
 * waitpid. The destructor kills and reaps a child that still runs, and start resets result_, so
 * each run starts from empty output.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The test process's own environment, a null-terminated array of "NAME=value" strings, which
// MergedEnvironment copies.
extern char** environ;

namespace e2e {
namespace {

// Returns false so that callers can fail in one statement, `return Fail(...)`; the text is stored
// only when the caller passed somewhere to put it.
bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// Resets the descriptor to -1 so a second Close does nothing, and so collect and finish can tell a
// closed end by a negative value.
void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// An entry with no '=' is treated as all name, because find returns npos and substr then runs to
// the end.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The test's environment with the given entries put in place.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        bool replaced = false;
        // An override drops every inherited entry of the same name: with TAVIK_SIM_DIR=/a
        // inherited and TAVIK_SIM_DIR=/b given, only /b is kept.
        for (const auto& o : overrides) replaced = replaced || NameOf(o) == NameOf(*entry);
        if (!replaced) env.emplace_back(*entry);
    }
    // Overrides are appended in the order given, after the inherited entries that were kept.
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(SIGKILL);
        finish();
    }
    Close(out_);
    Close(err_);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::string_view input, std::string* error) {
    if (pid_ > 0 || argv.empty()) return Fail(error, "already running, or no program");
    // Input from a memory file: the child reads it at its own pace and meets
    // the end of input after it, and the test never blocks on a pipe.
    int in = ::memfd_create("e2e-input", MFD_CLOEXEC);
    if (in < 0) return Fail(error, std::string("memfd_create: ") + std::strerror(errno));
    // A short write counts as failure. The rewind is needed because the child inherits this same
    // open file and its offset; without it the child would start reading at the end and see no
    // input. Empty input writes 0 bytes and passes.
    if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        ::lseek(in, 0, SEEK_SET) != 0) {
        Close(in);
        return Fail(error, "cannot prepare the input");
    }
    // Both pipes are close-on-exec, so the child keeps only the copies that dup2 puts on
    // descriptors 1 and 2, since dup2 clears that flag on the new descriptor.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        Close(in);
        return Fail(error, "pipe");
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        Close(in);
        Close(out[0]);
        Close(out[1]);
        return Fail(error, "pipe");
    }

    // The strings are copied because posix_spawn takes non-const char*. argp and envp point into
    // these copies, which stay alive until the spawn returns.
    std::vector<std::string> args = argv;
    std::vector<std::string> envStrings = MergedEnvironment(env);
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid;
    // argp[0] is used as a path; posix_spawn does no PATH search. rc is an error number, not
    // errno.
    const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write ends at once. Otherwise the pipes would never report end of file
    // after the child exits, and finish would wait until its timeout.
    Close(in);
    Close(out[1]);
    Close(err[1]);
    if (rc != 0) {
        Close(out[0]);
        Close(err[0]);
        return Fail(error, "cannot start " + args[0] + ": " + std::strerror(rc));
    }
    pid_ = pid;
    out_ = out[0];
    err_ = err[0];
    result_ = {};
    return true;
}

bool ChildProcess::collect(std::chrono::milliseconds timeout) {
    // An end already closed holds -1, which poll ignores and reports with revents 0.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
    // An EINTR is treated like a timeout: revents stay 0, nothing is read, and the caller polls
    // again.
    if (ready < 0 && errno != EINTR) return false;
    std::string* sinks[2] = {&result_.out, &result_.err};
    int* ends[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR also lead to a read, so that the read returning 0 closes an end
        // whose writer has gone.
        if (*ends[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[8192];
        // Each call reads at most 8192 bytes per pipe, so a larger output takes several calls.
        const ssize_t n = ::read(*ends[i], buffer, sizeof buffer);
        if (n > 0) sinks[i]->append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) Close(*ends[i]);
    }
    // Returns false only when both ends are closed, meaning no more output can come.
    return out_ >= 0 || err_ >= 0;
}

bool ChildProcess::waitForErr(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The text is checked before each poll, so text that was already collected returns at
        // once, and text split across two reads is found once both parts have arrived.
        if (result_.err.find(text) != std::string::npos) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // If collect returns false, the child has closed both outputs; one last check then decides
        // the result.
        if (left.count() <= 0 || !collect(left)) return result_.err.find(text) != std::string::npos;
    }
}

void ChildProcess::kill(int signal) {
    // pid_ is -1 after finish, so no signal is sent to a process id that may have been reused.
    if (pid_ > 0) ::kill(pid_, signal);
}

ChildResult ChildProcess::finish(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    while (out_ >= 0 || err_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Past the deadline the child is sent SIGKILL once, and collecting goes on until its pipes
        // close.
        if (left.count() <= 0 && !killed) {
            kill(SIGKILL);
            killed = true;
        }
        // Each poll waits at least 100 ms, so a deadline that has passed does not turn the loop
        // into a busy spin.
        collect(std::max(left, std::chrono::milliseconds(100)));
    }
    if (pid_ > 0) {
        int status = 0;
        // waitpid is retried when a signal interrupts it.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // A child killed by a signal maps to 128 plus the signal number: SIGKILL (9) gives 137,
        // the value the broken-client test expects.
        result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    }
    return result_;
}

ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::string_view input) {
    ChildProcess child;
    std::string error;
    // A start that fails gives status -1, empty output, and the reason in err.
    if (!child.start(argv, env, input, &error)) return {-1, {}, error};
    return child.finish();
}

}  // namespace e2e
