/*
 * Implements the phone as a small state machine behind one mutex. powerOn, reboot and setBootMode
 * schedule bootAt_, and tick on the event loop boots once that deadline passes. boot picks the run
 * mode from the flash image's download flag and the boot mode. goDown stops the roads, kills the
 * programs and sets the mode to off. Road threads call startProgram, rapiAnswering and
 * requestReboot. requestReboot only sets an atomic and wakes the loop, and tick then performs the
 * restart.
 */
#include "Phone.h"

#include <unistd.h>

#include <array>

#include "FlashImage.h"
#include "RuntimeDir.h"
#include "StationTable.h"

namespace tavik::sim {
namespace {

// Source name on the phone's own log lines.
constexpr std::string_view phoneSource = "phone";

// The phone path of a file under the phone's root: "\Program Files\X.exe".
std::optional<std::string> PhonePath(const std::filesystem::path& root,
                                     const std::filesystem::path& hostPath) {
    // Both paths are normalized lexically, without resolving symlinks. A path leaving the root
    // starts with "..". Example: root /r and /r/Program Files/X.exe give "\Program Files\X.exe".
    const auto relative = hostPath.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    std::string path;
    for (const auto& part : relative) {
        path += '\\';
        path += part.string();
    }
    return path;
}

// Turns a start error code into the short reason logged by startProgram; any other code reads
// "system error".
const char* StartErrorText(std::uint32_t code) {
    switch (code) {
    case errorFileNotFound:
        return "no such file";
    case errorBadExeFormat:
        return "not a program";
    case errorAccessDenied:
        return "access denied";
    case errorInvalidParameter:
        return "bad command line";
    case errorNotEnoughMemory:
        return "out of memory";
    default:
        return "system error";
    }
}

}  // namespace

const char* BootModeName(BootMode mode) {
    return mode == BootMode::calibration ? "calibration" : "normal";
}

// off leaves the switch by break, so the function returns a name on every path.
const char* RunModeName(RunMode mode) {
    switch (mode) {
    case RunMode::normal:
        return "normal";
    case RunMode::calibration:
        return "calibration";
    case RunMode::download:
        return "download";
    case RunMode::off:
        break;
    }
    return "off";
}

// The initializer order follows the member declaration order: storage_ needs config_, and
// programs_ needs storage_.
Phone::Phone(PhoneConfig config, PhoneLog& log, Faults& faults, std::function<void()> wake)
    : config_(std::move(config)),
      storage_(config_.stateDir),
      log_(log),
      faults_(faults),
      wake_(std::move(wake)),
      programs_(log, {storage_.root, storage_.storeList, config_.runtimeDir / phoneControlSocketName}),
      bootMode_(config_.bootMode) {}

// Stops the roads and kills programs still running when the phone is destroyed.
Phone::~Phone() { shutdown(); }

void Phone::setCalibrationRoad(std::unique_ptr<CalibrationRoad> road) {
    std::lock_guard lock(mutex_);
    calibrationRoad_ = std::move(road);
}

void Phone::setRapiDisconnect(std::function<void()> disconnect) {
    std::lock_guard lock(mutex_);
    rapiDisconnect_ = std::move(disconnect);
}

void Phone::faultsChanged() {
    std::lock_guard lock(mutex_);
    // calibrationRoad_ is non-null here, because diagnosticUp_ becomes true only after a
    // successful start.
    if (diagnosticUp_) calibrationRoad_->faultsChanged();
}

void Phone::powerOn() {
    std::lock_guard lock(mutex_);
    log_.write(phoneSource, "power on, " + std::string(BootModeName(bootMode_)) + " boot mode");
    // The boot itself happens later, in tick, once this deadline has passed.
    bootAt_ = Clock::now() + config_.bootDelay;
}

void Phone::shutdown() {
    std::lock_guard lock(mutex_);
    // Returns early when nothing is up or pending, so a second shutdown, such as the destructor's,
    // logs nothing.
    if (runMode_ == RunMode::off && !bootAt_ && !diagnosticUp_ && programs_.running() == 0) return;
    goDown();
    bootAt_.reset();
    log_.write(phoneSource, "power off");
}

void Phone::plug() {
    std::lock_guard lock(mutex_);
    if (plugged_) return;
    plugged_ = true;
    log_.write(phoneSource, "plugged");
    // When the phone is not booted yet, boot starts the roads instead.
    if (runMode_ != RunMode::off) startRoads();
}

void Phone::unplug() {
    std::lock_guard lock(mutex_);
    if (!plugged_) return;
    plugged_ = false;
    stopRoads();
    log_.write(phoneSource, "unplugged");
}

void Phone::reboot(const std::string& reason) {
    std::lock_guard lock(mutex_);
    log_.write(phoneSource, "restart (" + reason + ")");
    // The run mode stays off until tick reaches the new deadline.
    goDown();
    bootAt_ = Clock::now() + config_.bootDelay;
}

void Phone::setBootMode(BootMode mode) {
    {
        std::lock_guard lock(mutex_);
        if (mode == bootMode_) return;
        bootMode_ = mode;
        log_.write(phoneSource, "boot mode set to " + std::string(BootModeName(mode)));
    }
    // Called after the scope closes because reboot takes mutex_ itself, and std::mutex is not
    // recursive.
    reboot("boot mode changed");
}

bool Phone::flash(std::string* error) {
    {
        std::lock_guard lock(mutex_);
        if (!plugged_ || runMode_ != RunMode::download) {
            if (error) *error = plugged_ ? "phone is not in download mode" : "phone is unplugged";
            return false;
        }
        std::array<std::uint8_t, 4> cleared{};
        // Overwrites the download flag word, so the next boot no longer sees downloadModeRequest
        // and follows the boot mode.
        benchory::StoreLe32(cleared.data(), 0xFFFFFFFFu);
        ce::FlashImage image(storage_.flashImage);
        std::string why;
        if (!image.write(benchory::downloadModeFlagOffset, cleared, &why)) {
            if (error) *error = "cannot clear the download flag: " + why;
            log_.write(phoneSource, "flashing failed: " + why);
            return false;
        }
        log_.write(phoneSource, "flashing done, download flag cleared");
    }
    // Outside the lock for the same reason as in setBootMode.
    reboot("flashed");
    return true;
}

bool Phone::booted() const {
    std::lock_guard lock(mutex_);
    return runMode_ != RunMode::off;
}

KeyValues Phone::status() const {
    std::lock_guard lock(mutex_);
    // "rapi" uses the same condition as rapiAnswering.
    KeyValues values{
        {"pid", std::to_string(::getpid())},
        {"plugged", plugged_ ? "1" : "0"},
        {"booted", runMode_ != RunMode::off ? "1" : "0"},
        {"mode", RunModeName(runMode_)},
        {"boot-mode", BootModeName(bootMode_)},
        {"boot-count", std::to_string(bootCount_)},
        {"boot-delay-ms", std::to_string(config_.bootDelay.count())},
        {"rapi", plugged_ && runMode_ == RunMode::normal ? "1" : "0"},
        {"diag", diagnosticUp_ ? "1" : "0"},
        {"programs", std::to_string(programs_.running())},
    };
    if (diagnosticUp_) {
        // The diagnostic road's own lines are appended only while it is up, then one fault.<name>
        // line follows for each knob.
        for (auto& line : calibrationRoad_->status()) values.push_back(std::move(line));
    }
    for (const auto& knob : Faults::knobs())
        values.emplace_back("fault." + std::string(knob.name), std::to_string(faults_.value(knob.name)));
    return values;
}

// Reads the flash image directly without mutex_; values is assigned only on success.
bool Phone::dump(KeyValues& values, std::string* error) const {
    PhoneRecords records;
    if (!ReadRecords(ce::FlashImage(storage_.flashImage), records, error)) return false;
    values = DescribeRecords(records);
    return true;
}

// Returns nullopt when no boot is scheduled, which leaves the event loop without a timer deadline.
std::optional<Phone::Clock::time_point> Phone::nextDeadline() const {
    std::lock_guard lock(mutex_);
    return bootAt_;
}

void Phone::tick(Clock::time_point now) {
    // Exchanged before the lock because reboot locks. Several requests before one tick yield a
    // single restart.
    if (rebootRequested_.exchange(false)) reboot("restart requested on the diagnostic port");
    std::lock_guard lock(mutex_);
    if (bootAt_ && now >= *bootAt_) {
        // Cleared before boot so that each deadline boots once.
        bootAt_.reset();
        boot();
    }
}

// Runs with mutex_ held by tick. If the flag cannot be read, the phone boots as if not in download
// mode, and a set flag takes precedence over the calibration boot mode.
void Phone::boot() {
    std::array<std::uint8_t, 4> word{};
    std::string why;
    bool download = false;
    if (ce::FlashImage(storage_.flashImage).read(benchory::downloadModeFlagOffset, word, &why)) {
        download = benchory::LoadLe32(word.data()) == benchory::downloadModeRequest;
    } else {
        log_.write(phoneSource, "cannot read the download flag: " + why);
    }
    runMode_ = download ? RunMode::download
               : bootMode_ == BootMode::calibration ? RunMode::calibration
                                                    : RunMode::normal;
    ++bootCount_;
    log_.write(phoneSource, "booted in " + std::string(RunModeName(runMode_)) + " mode (boot " +
                                std::to_string(bootCount_) + ")");
    // An unplugged phone boots but starts no roads until plug.
    if (plugged_) startRoads();
}

// Runs with mutex_ held. The roads go down first, so the remote-API client is released before its
// programs are killed.
void Phone::goDown() {
    stopRoads();
    if (programs_.running() > 0) log_.write(phoneSource, "stopping the programs still running");
    programs_.killAll();
    runMode_ = RunMode::off;
}

void Phone::startRoads() {
    // Only calibration mode has a road to start here. If start fails, diagnosticUp_ stays false,
    // so the next plug or boot tries again.
    if (runMode_ != RunMode::calibration || diagnosticUp_) return;
    if (!calibrationRoad_) {
        log_.write(phoneSource, "calibration mode: this build has no diagnostic port");
        return;
    }
    std::string why;
    if (!calibrationRoad_->start(&why)) {
        log_.write(phoneSource, "diagnostic port failed to start: " + why);
        return;
    }
    diagnosticUp_ = true;
    log_.write(phoneSource, "diagnostic port up");
}

void Phone::stopRoads() {
    // Called on every stop, even with no diagnostic port up, so unplug, restart and shutdown
    // always release the remote-API client; it runs under mutex_.
    if (rapiDisconnect_) rapiDisconnect_();
    if (!diagnosticUp_) return;
    calibrationRoad_->stop();
    diagnosticUp_ = false;
    log_.write(phoneSource, "diagnostic port down");
}

std::filesystem::path Phone::phoneRoot() const { return storage_.root; }

bool Phone::rapiAnswering() const {
    std::lock_guard lock(mutex_);
    return plugged_ && runMode_ == RunMode::normal;
}

RapiFaults Phone::rapiFaults() const { return faults_.rapi(); }

std::uint32_t Phone::startProgram(const std::filesystem::path& hostPath,
                                  const std::string& commandLine, std::uint32_t& processId) {
    const auto phonePath = PhonePath(storage_.root, hostPath);
    const std::string shown = phonePath.value_or(hostPath.string()) + " " + commandLine;
    auto refuse = [&](std::uint32_t code, const std::string& why) {
        log_.write(phoneSource, "program start refused, error " + std::to_string(code) + " (" +
                                    why + "): " + shown);
        return code;
    };
    // These refusals need no phone state and are checked before taking the lock.
    if (!phonePath) return refuse(errorAccessDenied, "outside the phone");
    if (faults_.value("refuse-start") != 0) return refuse(errorAccessDenied, "fault refuse-start");

    // Under the lock, so that a restart cannot slip between the check and the
    // start and leave a program running on a phone that went down.
    std::lock_guard lock(mutex_);
    if (!plugged_ || runMode_ != RunMode::normal) return refuse(errorNotReady, "the remote API is not up");
    // The slow-program knob, in milliseconds, delays the program start inside the runner.
    const std::chrono::milliseconds delay(faults_.value("slow-program"));
    const std::uint32_t code = programs_.start(hostPath, *phonePath, commandLine, delay, processId);
    if (code != errorSuccess) return refuse(code, StartErrorText(code));
    log_.write(phoneSource, "started process " + std::to_string(processId) + ": " + shown);
    return errorSuccess;
}

void Phone::log(const std::string& line) {
    std::string_view text = line;
    // Drops the prefix so that lines do not read "rapi: rapi: ...".
    if (text.starts_with("rapi: ")) text.remove_prefix(6);
    log_.write("rapi", text);
}

std::filesystem::path Phone::runtimeDir() const { return config_.runtimeDir; }

std::filesystem::path Phone::flashImagePath() const { return storage_.flashImage; }

const Faults& Phone::faults() const { return faults_; }

void Phone::log(std::string_view source, std::string_view text) { log_.write(source, text); }

void Phone::requestReboot() {
    // Runs on a road's thread without taking mutex_; the wake call makes the event loop run tick,
    // which performs the restart.
    rebootRequested_ = true;
    if (wake_) wake_();
}

}  // namespace tavik::sim
