#include "PhoneFinder.h"

#include "DeviceMap.h"
#include "DiagnosticPort.h"
#include "StationShell.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace benchory::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto pollPause = std::chrono::milliseconds(200);

// Sleeps a poll pause unless stop is set or the deadline comes first; false
// when the wait is over.
bool PauseBeforeNextLook(std::optional<Clock::time_point> deadline, const std::atomic<bool>& stop) {
    const auto end = Clock::now() + pollPause;
    while (Clock::now() < end) {
        if (stop.load()) return false;
        if (deadline && Clock::now() >= *deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !stop.load() && (!deadline || Clock::now() < *deadline);
}

std::optional<Clock::time_point> DeadlineOf(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) return std::nullopt;
    return Clock::now() + *timeout;
}

std::optional<std::string>& Pin() {
    static std::optional<std::string> pinned;
    return pinned;
}

// The port search of the dialog, or with a pin, the pinned port while the
// device map lists it.
bool FindPort(std::string& port) {
    if (!Pin()) return FindDiagnosticPort(port) != 0;
    return FindPinnedDiagnosticPort(*Pin(), port);
}

}  // namespace

void PinPort(std::string port) { Pin() = std::move(port); }

const std::optional<std::string>& PinnedPort() { return Pin(); }

std::string PortHolder(const std::string& port) {
    const auto node = devicemap::ResolveComName(devicemap::DeviceMapRoot(), port);
    struct stat st {};
    if (!node || ::stat(node->c_str(), &st) != 0) return {};
    // A lock line: "1: FLOCK  ADVISORY  WRITE 1234 00:05:6 0 EOF"; the
    // device's major and minor in hexadecimal, the inode in decimal.
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (!(fields >> number >> kind)) continue;
        if (kind == "->") fields >> kind;  // a waiter, listed under the holder
        if (!(fields >> mode >> access >> pid >> where)) continue;
        if (kind != "FLOCK" || where != id || pid == ::getpid() || pid <= 0) continue;
        std::string name;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, name);
        return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
    }
    return {};
}

bool Accepts(RoadFilter filter, Road road) {
    if (road == Road::none) return false;
    return filter == RoadFilter::any || (filter == RoadFilter::diagnostic) == (road == Road::diagnostic);
}

std::string_view RoadName(Road road) {
    switch (road) {
    case Road::diagnostic: return "diagnostic";
    case Road::remote: return "remote";
    case Road::none: break;
    }
    return "none";
}

bool Detection::usable() const {
    return road == Road::remote || (road == Road::diagnostic && modeAnswered && mode == StationShell::calibrationMode);
}

std::string Detection::modeMessage() const {
    char text[96];
    std::snprintf(text, sizeof text, "UE not entry calibration mode!(Mode = 0x%02X)\t", mode);
    return text;
}

Detection DetectPhone() {
    Detection found;
    std::string port;
    if (FindPort(port)) {
        found.road = Road::diagnostic;
        found.port = port;
        std::uint8_t mode = 0;
        found.modeAnswered = QueryPhoneMode(port, mode);
        found.mode = mode;
        if (!found.modeAnswered && Pin()) found.heldBy = PortHolder(port);
    } else if (!Pin() && ProbeRemoteDevice()) {
        found.road = Road::remote;
    }
    return found;
}

Detection WaitForPhone(RoadFilter filter, std::optional<std::chrono::milliseconds> timeout,
                       const std::atomic<bool>& stop) {
    const auto deadline = DeadlineOf(timeout);
    for (;;) {
        Detection found = DetectPhone();
        if (found.usable() && Accepts(filter, found.road)) return found;
        if (!PauseBeforeNextLook(deadline, stop)) return found;
    }
}

bool StillThere(const Detection& found) {
    if (found.road == Road::remote) return ProbeRemoteDevice();
    if (found.road != Road::diagnostic) return false;
    // An unplug hangs the line up before the port leaves the device map, so
    // a listed port counts only once the phone answers on it again; a port
    // that stays listed but silent is a phone that fails, not one that went.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    for (;;) {
        std::string port;
        if (!FindPort(port) || port != found.port) return false;
        std::uint8_t mode = 0;
        if (QueryPhoneMode(port, mode)) return true;
        if (Clock::now() >= deadline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool WaitUntilGone(std::optional<std::chrono::milliseconds> timeout, const std::atomic<bool>& stop) {
    const auto deadline = DeadlineOf(timeout);
    for (;;) {
        std::string port;
        if (!FindPort(port) && (Pin() || !ProbeRemoteDevice())) return true;
        if (!PauseBeforeNextLook(deadline, stop)) return false;
    }
}

}  // namespace benchory::cli
