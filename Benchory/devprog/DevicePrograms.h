// The runs of the device programs on the phone over the remote API: copy the
// program, start it with its one-character argument, exchange the flag file,
// clean up. Each returns true on success and shows nothing.
#pragma once

#include "DialogControls.h"
#include "Operator.h"
#include "PhoneRecords.h"

#include <cstdint>

namespace benchory {

struct DeviceProgramContext {
    DialogControls& dialog;  // the six station lists
    Operator& op;            // the wait cursor
    PhoneRecords& records;   // the station words
};

// Pelmora "1": the flash's six states into the station lists.
bool DeviceReadStations(DeviceProgramContext& context);

// Pelmora "2": the station lists into the flash, then Pelmora "1": true only
// when the phone then reports the states that were written (the lists show
// what it reported).
bool DeviceWriteStations(DeviceProgramContext& context);

// Pelmora "3": the download-mode flag set in the flash.
bool DeviceWriteDownloadModeFlag(DeviceProgramContext& context);

// Wipora "2": the phone restarts. Always true.
bool DeviceRunReset();

// Deletes a file on the phone; false only when the path cannot be converted.
bool DeletePhoneFile(const char* phonePath);

// The largest flag file taken from the phone; the seven lines need ~100 bytes.
inline constexpr std::uint32_t maxFlagFileSize = 4096;

// Holds the working folder (pc::WorkingFolder), where the remote road keeps
// its one PC copy of the flag file, for this process alone: another Benchory process on this PC
// waits until it is let go. Holds nest within the process. The station
// reads and writes take it themselves.
class ProgramFolderHold {
public:
    ProgramFolderHold();
    ~ProgramFolderHold();
    ProgramFolderHold(const ProgramFolderHold&) = delete;
    ProgramFolderHold& operator=(const ProgramFolderHold&) = delete;
};

}  // namespace benchory
