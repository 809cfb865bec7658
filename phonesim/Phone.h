// The emulated phone: power, USB plug, boot modes, restarts and the device
// programs it runs. Control actions and the boot timer run on the emulator's
// event loop; the remote-API server and the diagnostic road call in from
// their own threads through RapiHost and PhoneServices.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CalibrationRoad.h"
#include "ControlProtocol.h"
#include "Faults.h"
#include "PhoneLog.h"
#include "PhoneStorage.h"
#include "ProgramRunner.h"
#include "rapi/RapiHost.h"

namespace tavik::sim {

enum class BootMode { normal, calibration };

// What the phone is doing: off while it restarts, else the mode it booted in.
enum class RunMode { off, normal, calibration, download };

const char* BootModeName(BootMode mode);
const char* RunModeName(RunMode mode);

struct PhoneConfig {
    std::filesystem::path runtimeDir;
    std::filesystem::path stateDir;
    BootMode bootMode = BootMode::normal;
    std::chrono::milliseconds bootDelay{300};
};

class Phone final : public RapiHost, public PhoneServices {
public:
    using Clock = std::chrono::steady_clock;

    // storage must have been prepared. wake is called from any thread when
    // the event loop has something to do (a restart asked by a road).
    Phone(PhoneConfig config, PhoneLog& log, Faults& faults, std::function<void()> wake);
    ~Phone() override;

    void setCalibrationRoad(std::unique_ptr<CalibrationRoad> road);

    // Called whenever the remote API must let its client go (unplug, restart,
    // shutdown); the server does not wait for its next request to notice.
    void setRapiDisconnect(std::function<void()> disconnect);

    // Event loop side.
    void powerOn();   // the first boot, after the boot delay
    void shutdown();  // roads down, programs killed
    void plug();
    void unplug();
    void reboot(const std::string& reason);
    void setBootMode(BootMode mode);  // restarts the phone when the mode changes
    bool flash(std::string* error);   // simulated flashing in download mode
    void faultsChanged();             // tells the running roads
    bool booted() const;
    KeyValues status() const;
    bool dump(KeyValues& values, std::string* error) const;
    std::optional<Clock::time_point> nextDeadline() const;
    void tick(Clock::time_point now);

    // RapiHost
    std::filesystem::path phoneRoot() const override;
    bool rapiAnswering() const override;
    RapiFaults rapiFaults() const override;
    std::uint32_t startProgram(const std::filesystem::path& hostPath, const std::string& commandLine,
                               std::uint32_t& processId) override;
    void log(const std::string& line) override;

    // PhoneServices
    std::filesystem::path runtimeDir() const override;
    std::filesystem::path flashImagePath() const override;
    const Faults& faults() const override;
    void log(std::string_view source, std::string_view text) override;
    void requestReboot() override;

private:
    void boot();
    void goDown();
    void startRoads();
    void stopRoads();

    const PhoneConfig config_;
    const PhoneStorage storage_;
    PhoneLog& log_;
    Faults& faults_;
    std::function<void()> wake_;
    ProgramRunner programs_;
    std::unique_ptr<CalibrationRoad> calibrationRoad_;
    std::function<void()> rapiDisconnect_;

    mutable std::mutex mutex_;  // guards the state below against the roads' threads
    BootMode bootMode_;
    RunMode runMode_ = RunMode::off;
    bool plugged_ = true;
    bool diagnosticUp_ = false;
    std::uint64_t bootCount_ = 0;
    std::optional<Clock::time_point> bootAt_;

    std::atomic<bool> rebootRequested_{false};
};

}  // namespace tavik::sim
