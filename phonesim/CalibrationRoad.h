// The hook for the phone's diagnostic road. In calibration mode the phone
// shows a diagnostic serial port; the emulator starts that port when the
// phone boots in calibration mode while plugged, and stops it at unplug,
// restart and shutdown. The port itself lives in its own library.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ControlProtocol.h"

namespace tavik::sim {

class Faults;

// What a road may use of the phone that serves it. Every member is safe to
// call from any thread.
class PhoneServices {
public:
    virtual ~PhoneServices() = default;

    // The phone's runtime folder (device map entries belong there).
    virtual std::filesystem::path runtimeDir() const = 0;

    // The flash image holding the phone's records (open it as ce::FlashImage).
    virtual std::filesystem::path flashImagePath() const = 0;

    // The fault knobs, read by name (Faults::value).
    virtual const Faults& faults() const = 0;

    // One line for the phone's log, under the given source name.
    virtual void log(std::string_view source, std::string_view text) = 0;

    // Asks the phone to restart, as its restart command does; returns at
    // once. The phone stops the road (from its own thread) before it reboots.
    virtual void requestReboot() = 0;
};

class CalibrationRoad {
public:
    virtual ~CalibrationRoad() = default;

    // The port appears; false with the reason when it cannot.
    virtual bool start(std::string* error) = 0;

    // The port goes away. Called only after a successful start.
    virtual void stop() = 0;

    // The fault knobs changed; a running port takes the new values at once.
    virtual void faultsChanged() {}

    // Extra key=value lines for the status reply while the port is up.
    virtual KeyValues status() const { return {}; }
};

// The diagnostic road of this build, or nullptr when the build has none
// (calibration mode then only shows in the log and the status).
std::unique_ptr<CalibrationRoad> MakeCalibrationRoad(PhoneServices& phone);

// The same road with its port registered under a COM name (and device map
// value name) of its own, for a phone that shares the device map with others.
std::unique_ptr<CalibrationRoad> MakeCalibrationRoad(PhoneServices& phone, const std::string& valueName,
                                                     const std::string& comName);

}  // namespace tavik::sim
