// The benchory program itself without a display: it tells the terminal each
// detection event and message box, and Ctrl-C ends it through close-down.
#include "TavikSim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace benchory::dialogtest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The program with its standard output on a pipe and no standard input.
class Program {
public:
    Program(const fs::path& program, const std::vector<std::string>& env) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }

    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    bool started() const { return pid_ > 0; }
    void signal(int sig) const { ::kill(pid_, sig); }
    const std::string& output() const { return output_; }

    // Reads the output until it holds text or the time is up.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;
            output_.append(buffer, std::size_t(n));
        }
        return true;
    }

    // The exit status (exit code, or 128 + signal) once it has ended in time.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() >= end) return std::nullopt;
            ::usleep(20000);
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// This environment without anything that would give the program a display
// or another phone.
std::vector<std::string> ProgramEnvironment(const fs::path& runtimeDir) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM" ||
            name == "BENCHORY_DEVICEMAP" || name == "TAVIK_SIM_DIR")
            continue;
        env.push_back(entry);
    }
    env.push_back("TAVIK_SIM_DIR=" + runtimeDir.string());
    return env;
}

TEST(DialogProgram, WithoutDisplayPrintsEventsAndMessagesAndEndsOnCtrlCThroughCloseDown) {
    tavik::sim::testing::TavikSim sim;
    tavik::sim::testing::SimOptions options;
    options.mode = "calibration";
    std::string error;
    ASSERT_TRUE(sim.start(options, &error)) << error;
    ASSERT_TRUE(sim.command("fault mode-byte 1").ok);

    const fs::path program = BENCHORY_PROGRAM;
    const fs::path trace =
        program.parent_path() / ("DllEngineErrorTrace-program-test-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(trace) << "engine trace\n";

    Program benchory(program, ProgramEnvironment(sim.runtimeDir()));
    ASSERT_TRUE(benchory.started());
    using namespace std::chrono_literals;
    EXPECT_TRUE(benchory.WaitForOutput("running the dialog off screen", 20s)) << benchory.output();
    EXPECT_TRUE(benchory.WaitForOutput("[detection] diagnostic port COM7, another mode", 20s)) << benchory.output();
    EXPECT_TRUE(benchory.WaitForOutput("[message] UE not entry calibration mode!(Mode = 0x01)\\t\n", 20s))
        << benchory.output();

    benchory.signal(SIGINT);
    EXPECT_EQ(benchory.WaitExit(20s), 0) << benchory.output();
    EXPECT_FALSE(fs::exists(trace)) << "close-down did not run";
    std::error_code ec;
    fs::remove(trace, ec);
}

}  // namespace
}  // namespace benchory::dialogtest
