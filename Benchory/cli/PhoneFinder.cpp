#include "PhoneFinder.h"

#include "DiagnosticPort.h"
#include "StationShell.h"

#include <cstdio>
#include <optional>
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

}  // namespace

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
    if (FindDiagnosticPort(port)) {
        found.road = Road::diagnostic;
        found.port = port;
        std::uint8_t mode = 0;
        found.modeAnswered = QueryPhoneMode(port, mode);
        found.mode = mode;
    } else if (ProbeRemoteDevice()) {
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
        if (!FindDiagnosticPort(port) || port != found.port) return false;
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
        if (!FindDiagnosticPort(port) && !ProbeRemoteDevice()) return true;
        if (!PauseBeforeNextLook(deadline, stop)) return false;
    }
}

}  // namespace benchory::cli
