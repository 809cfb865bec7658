// A real tavik-sim process for end-to-end tests: started in a fresh
// temporary runtime folder, driven through its control socket, inspected
// through its flash image and log, stopped and cleaned up at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ControlProtocol.h"

namespace tavik::sim::testing {

struct SimOptions {
    std::string mode = "normal";  // boot mode: normal or calibration
    int bootDelayMs = 20;         // short, so tests do not wait
    bool waitBooted = true;       // start() returns once the phone has booted
    std::optional<std::filesystem::path> stateDir;  // default: <runtime folder>/phone
    std::vector<std::string> extraArgs;             // more arguments for "tavik-sim run"
};

class TavikSim {
public:
    // A fresh temporary runtime folder, removed again by the destructor.
    TavikSim();
    // An existing runtime folder (for instance another TavikSim's), kept.
    explicit TavikSim(std::filesystem::path runtimeDir);
    ~TavikSim();  // stops the emulator if it still runs
    TavikSim(const TavikSim&) = delete;
    TavikSim& operator=(const TavikSim&) = delete;

    // Starts "tavik-sim run" with TAVIK_SIM_DIR set to the runtime folder and
    // waits until its control socket answers (and, by default, until the phone
    // has booted). False with the reason when it exits or does not answer.
    bool start(const SimOptions& options = {}, std::string* error = nullptr);

    // Sends quit and waits for the process; true when it ended with code 0.
    bool stop(std::string* error = nullptr);

    // Sends a signal and reaps the process (SIGKILL: a crash).
    void kill(int signal);

    // The exit status once the process has ended within timeout: its exit
    // code, or 128 + the signal that ended it.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // One control request and its parsed reply.
    Reply command(std::string_view request, int timeoutMs = 30000) const;
    // The key=value lines of status and dump; empty when the request failed.
    std::map<std::string, std::string> status() const;
    std::map<std::string, std::string> dump() const;
    bool waitBooted(int timeoutMs = 10000) const;

    // The flash image, read and written as the phone's own programs do.
    std::optional<std::uint32_t> readWord(std::uint32_t offset) const;
    bool readFlash(std::uint32_t offset, std::span<std::uint8_t> data) const;
    bool writeWord(std::uint32_t offset, std::uint32_t value) const;
    bool writeFlash(std::uint32_t offset, std::span<const std::uint8_t> data) const;

    std::string log() const;
    // Waits until the phone's log holds text.
    bool waitForLog(std::string_view text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    const std::filesystem::path& runtimeDir() const { return runtimeDir_; }
    std::filesystem::path stateDir() const;
    std::filesystem::path phoneRoot() const;
    std::filesystem::path flashImage() const;
    std::filesystem::path storeList() const;
    std::filesystem::path controlSocket() const;
    std::filesystem::path phoneControlSocket() const;  // the device programs' one
    std::filesystem::path rapiSocket() const;
    std::filesystem::path logFile() const;

    // Sets TAVIK_SIM_DIR in this process, so that remote-API clients in the
    // test reach this phone.
    void exportRuntimeDir() const;

    // The tavik-sim program under test.
    static std::filesystem::path program();

private:
    std::filesystem::path runtimeDir_;
    bool ownsRuntimeDir_ = false;
    std::optional<std::filesystem::path> stateDir_;
    pid_t pid_ = -1;
};

}  // namespace tavik::sim::testing
