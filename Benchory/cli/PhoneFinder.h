// Finding the phone as the dialog's detection tick does (the diagnostic port
// first, then the remote API), waiting for it, and telling whether it is
// still there after an operation failed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace benchory::cli {

enum class Road { none, diagnostic, remote };

std::string_view RoadName(Road road);  // "none", "diagnostic", "remote"

struct Detection {
    Road road = Road::none;
    std::string port;           // the diagnostic port's COM name
    bool modeAnswered = false;  // the mode query got a well-formed reply
    std::uint8_t mode = 0;
    // With a pinned port: the other process that holds the port open, as
    // "process 1234 (benchory-cli)"; empty when none does.
    std::string heldBy;

    // The dialog works with a phone in calibration mode on the port, or one
    // that answers the remote API.
    bool usable() const;
    // The dialog's message for a port whose phone is not in calibration mode.
    std::string modeMessage() const;
};

// One look on both roads: the port in the device map and its mode, else the
// remote-API probe. With a pinned port, only that diagnostic port is looked at.
Detection DetectPhone();

// Pins every look to the diagnostic port of this COM name (--port): the
// phone is the one on that port or none, and the remote API is not probed.
void PinPort(std::string port);
const std::optional<std::string>& PinnedPort();

// The process, other than this one, that holds the port's lock: "process
// 1234 (benchory-cli)"; empty when none does or it cannot be told.
std::string PortHolder(const std::string& port);

// Which roads a command or the operator accepts.
enum class RoadFilter { any, diagnostic, remote };

// True when the filter takes a phone on this road.
bool Accepts(RoadFilter filter, Road road);

// Looks until a usable phone on an accepted road is found, the time-out
// (none: no limit; zero: one look) ends or stop is set. The last detection
// is returned, usable or not.
Detection WaitForPhone(RoadFilter filter, std::optional<std::chrono::milliseconds> timeout,
                       const std::atomic<bool>& stop);

// True when the phone found earlier still shows on its road.
bool StillThere(const Detection& found);

// Waits until no phone shows on either road (the next phone may come).
bool WaitUntilGone(std::optional<std::chrono::milliseconds> timeout, const std::atomic<bool>& stop);

}  // namespace benchory::cli
