/*
 * Runs the tavik-sim program as a child process for tests and talks to it. start() spawns the
 * child with TAVIK_SIM_DIR pointing at the runtime folder, then polls the control socket until a
 * status reply carries the child's own pid. command() sends one request through SendControlRequest
 * and parses the reply; status(), dump() and waitBooted() are built on it, and stop() sends quit
 * before reaping the child through waitExit(). pid_ is the only record of the child: waitExit()
 * and a SIGKILL sent through kill() reset it to -1, and running() reads it. Every path accessor is
 * derived from runtimeDir_ or the state folder, so the flash and log helpers work whether or not
 * the emulator runs.
 */
#include "TavikSim.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "ControlClient.h"
#include "ProgramRunner.h"
#include "FlashImage.h"
#include "RuntimeDir.h"
#include "StateLayout.h"
#include "StationTable.h"

extern char** environ;

namespace tavik::sim::testing {
namespace {

using namespace std::chrono_literals;

// Stores the reason only when the caller asked for one, and returns false so that callers can
// write return Fail(...) in one step.
bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// mkdtemp replaces the six X characters in place, so pattern becomes the real path of the new
// folder; TMPDIR is used unless it is unset or empty. The empty path returned on failure is what
// start() later reports as no runtime folder.
std::filesystem::path MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavik-sim-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// Folds a waitpid status into one number the way a shell does: an exit code stays as it is, and a
// death by signal becomes 128 plus the signal, so SIGKILL (9) gives 137; anything else gives -1.
int ExitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A failed reply yields an empty map, so a lookup such as map["pid"] gives an empty string that
// matches no real value; a key that appears twice keeps its last value.
std::map<std::string, std::string> ToMap(const Reply& reply) {
    std::map<std::string, std::string> values;
    if (!reply.ok) return values;
    for (auto& [key, value] : ParseKeyValues(reply.lines)) values[key] = value;
    return values;
}

}  // namespace

// ownsRuntimeDir_ is true only when mkdtemp succeeded, so the destructor removes no folder that
// this object did not create.
TavikSim::TavikSim() : runtimeDir_(MakeTempDir()), ownsRuntimeDir_(!runtimeDir_.empty()) {}

TavikSim::TavikSim(std::filesystem::path runtimeDir) : runtimeDir_(std::move(runtimeDir)) {}

// stop() already falls back to SIGKILL when quit is refused or unanswered; the check after it
// kills whatever still runs before the folder is removed.
TavikSim::~TavikSim() {
    if (running()) {
        stop();
        if (running()) kill(SIGKILL);
    }
    if (ownsRuntimeDir_) {
        std::error_code ec;
        // The error_code overload does not throw, which a destructor must not do; a folder that
        // cannot be removed is left behind without a word.
        std::filesystem::remove_all(runtimeDir_, ec);
    }
}

std::filesystem::path TavikSim::program() { return TAVIK_SIM_PROGRAM; }

bool TavikSim::start(const SimOptions& options, std::string* error) {
    if (runtimeDir_.empty()) return Fail(error, "no temporary runtime folder");
    if (running()) return Fail(error, "already running");
    stateDir_ = options.stateDir;

    // Owned strings come first because posix_spawn takes mutable char* pointers into them, and
    // these vectors must outlive the spawn call.
    std::vector<std::string> args{program().string(), "run", "--mode", options.mode, "--boot-delay",
                                  std::to_string(options.bootDelayMs)};
    if (options.stateDir) {
        args.push_back("--state");
        args.push_back(options.stateDir->string());
    }
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    // Where this system cannot confine device programs the tests still run
    // them, explicitly unconfined, and say so.
    std::string why;
    // The notice is printed to stderr once per test process, while the flag is added to every
    // start.
    if (!UnconfinedPrograms() && !ProgramSandboxAvailable(&why)) {
        static bool told = false;
        if (!told) std::fprintf(stderr, "TavikSim: no sandbox for device programs here (%s): "
                                        "running the emulator with --unconfined-programs\n", why.c_str());
        told = true;
        args.push_back("--unconfined-programs");
    }

    std::vector<std::string> env;
    // An inherited TAVIK_SIM_DIR is dropped so the child sees exactly one entry, naming this
    // object's folder; 14 is the length of that prefix.
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "TAVIK_SIM_DIR=", 14) != 0) env.emplace_back(*entry);
    }
    env.push_back("TAVIK_SIM_DIR=" + runtimeDir_.string());

    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid;
    // posix_spawn returns an error number instead of setting errno, hence strerror(rc). argv[0] is
    // used as a path and is not searched for in PATH.
    const int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
    if (rc != 0) return Fail(error, "cannot start " + args[0] + ": " + std::strerror(rc));
    pid_ = pid;

    // Until the control socket answers: the emulator is ready once it does.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        // A zero timeout makes waitExit a single non-blocking check, so a child that exits on its
        // own, for instance because another emulator serves the folder, is reported at once rather
        // than after 30 seconds.
        if (auto code = waitExit(0ms)) {
            return Fail(error, "tavik-sim ended with status " + std::to_string(*code) +
                                   " before it answered");
        }
        // Another emulator serving the folder answers too: only ours counts.
        const Reply reply = command("status", 2000);
        // Comparing the reported pid with this child's rejects answers from another emulator on
        // the same socket; a failed reply maps to empty and never matches.
        if (reply.ok && ToMap(reply)["pid"] == std::to_string(pid_)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(SIGKILL);
            return Fail(error, "tavik-sim did not answer on " + controlSocket().string());
        }
        std::this_thread::sleep_for(10ms);
    }
    // With waitBooted off, start() returns true as soon as the socket answers, possibly before the
    // phone has booted.
    if (options.waitBooted && !waitBooted()) return Fail(error, "the phone did not boot");
    return true;
}

bool TavikSim::stop(std::string* error) {
    if (!running()) return Fail(error, "not running");
    // Each failure path before the exit kills and reaps, so running() is false afterwards whatever
    // happened.
    const Reply reply = command("quit", 5000);
    if (!reply.ok) {
        kill(SIGKILL);
        return Fail(error, "quit was not accepted: " + reply.first);
    }
    const auto code = waitExit(30s);
    if (!code) {
        kill(SIGKILL);
        return Fail(error, "tavik-sim did not end after quit");
    }
    // A nonzero status still leaves the process reaped, because waitExit has already cleared pid_.
    if (*code != 0) return Fail(error, "tavik-sim ended with status " + std::to_string(*code));
    return true;
}

void TavikSim::kill(int signal) {
    if (!running()) return;
    ::kill(pid_, signal);
    // Only SIGKILL is reaped here because it cannot be caught and surely ends the process; after
    // any other signal the caller must reap through waitExit, since the process may handle the
    // signal.
    if (signal == SIGKILL) {
        int status;
        // waitpid is retried when a signal interrupts it, so the child is collected before pid_ is
        // cleared.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

// Polls with WNOHANG every 5 ms instead of blocking, so the timeout holds; waitpid runs before the
// deadline check, so even a zero timeout looks once.
std::optional<int> TavikSim::waitExit(std::chrono::milliseconds timeout) {
    if (!running()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return ExitStatus(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// On a transport failure the reply's first line is "error: " plus the reason, the same form as an
// error reply from the emulator.
Reply TavikSim::command(std::string_view request, int timeoutMs) const {
    std::string error;
    const auto text = SendControlRequest(controlSocket(), request, &error, timeoutMs);
    if (!text) {
        Reply reply;
        reply.first = "error: " + error;
        return reply;
    }
    return ParseReply(*text);
}

std::map<std::string, std::string> TavikSim::status() const { return ToMap(command("status")); }

std::map<std::string, std::string> TavikSim::dump() const { return ToMap(command("dump")); }

bool TavikSim::waitBooted(int timeoutMs) const {
    // The socket timeout is 5 seconds longer than the wait asked of the emulator, so the
    // emulator's own not-booted reply arrives before the client gives up.
    return command("wait-booted " + std::to_string(timeoutMs), timeoutMs + 5000).ok;
}

// The four bytes are read little-endian: bytes 78 56 34 12 give 0x12345678.
std::optional<std::uint32_t> TavikSim::readWord(std::uint32_t offset) const {
    std::uint8_t bytes[4];
    if (!readFlash(offset, bytes)) return std::nullopt;
    return benchory::LoadLe32(bytes);
}

bool TavikSim::readFlash(std::uint32_t offset, std::span<std::uint8_t> data) const {
    return ce::FlashImage(flashImage()).read(offset, data);
}

bool TavikSim::writeWord(std::uint32_t offset, std::uint32_t value) const {
    std::uint8_t bytes[4];
    benchory::StoreLe32(bytes, value);
    return writeFlash(offset, bytes);
}

bool TavikSim::writeFlash(std::uint32_t offset, std::span<const std::uint8_t> data) const {
    ce::FlashImage image(flashImage());
    // The write is attempted only after create() succeeds.
    return image.create() && image.write(offset, data);
}

// Reads the whole log on every call; a log that cannot be opened gives an empty string.
std::string TavikSim::log() const {
    std::ifstream in(logFile(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Rereads the whole log every 10 ms, so text split across two writes by the emulator is found once
// both are in.
bool TavikSim::waitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Every state path goes through here, so the flash helpers use the folder given in SimOptions when
// there was one.
std::filesystem::path TavikSim::stateDir() const {
    return stateDir_ ? *stateDir_ : runtimeDir_ / defaultStateDirName;
}
std::filesystem::path TavikSim::phoneRoot() const { return stateDir() / phoneRootName; }
std::filesystem::path TavikSim::flashImage() const { return stateDir() / flashImageName; }
std::filesystem::path TavikSim::storeList() const { return stateDir() / storeListName; }
std::filesystem::path TavikSim::controlSocket() const { return runtimeDir_ / controlSocketName; }
std::filesystem::path TavikSim::phoneControlSocket() const { return runtimeDir_ / phoneControlSocketName; }
std::filesystem::path TavikSim::rapiSocket() const { return runtimeDir_ / rapiSocketName; }
std::filesystem::path TavikSim::logFile() const { return runtimeDir_ / phoneLogName; }

// Overwrites any existing value, and only for this process and the children it starts afterwards.
void TavikSim::exportRuntimeDir() const { ::setenv("TAVIK_SIM_DIR", runtimeDir_.c_str(), 1); }

}  // namespace tavik::sim::testing
