// What the phone's diagnostic port needs from the emulated phone that hosts it.
// The emulator implements this; the port knows nothing else of the phone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavik::sim {

// What the last handshake on the diagnostic port switched the phone to.
enum class DiagLinkMode { diagnostic, tat, atCommand };

// Fault knobs that tests set through the emulator's control interface.
struct DiagFaults {
    bool refuseTat = false;                // the TAT answer gets no success token
    bool refuseAt = false;                 // the AT answer gets no success token
    std::optional<std::uint8_t> modeByte;  // answered instead of the calibration mode
    bool noReply = false;                  // the phone listens and acts but sends nothing
    bool garbage = false;                  // everything the phone sends arrives as noise
    bool limitTo115200 = false;            // sent bytes are paced at 10 bits each at 115200 baud
};

class DiagHost {
public:
    virtual ~DiagHost() = default;

    // One line for the phone's log (no trailing newline). Called from the
    // port's own thread.
    virtual void log(const std::string& line) = 0;

    // The restart command came. Called from the port's own thread: schedule
    // the restart and return; stopping the port inside this call cannot work.
    virtual void requestRestart() = 0;

    // Where the port is registered while it exists.
    virtual std::filesystem::path deviceMapRoot() const = 0;

    virtual void setLinkMode(DiagLinkMode mode) = 0;
    virtual DiagLinkMode linkMode() const = 0;
};

}  // namespace tavik::sim
