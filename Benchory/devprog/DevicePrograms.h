// The runs of the device programs on the phone over the remote API: copy the
// program, start it with its one-character argument, exchange the flag file,
// clean up. Each returns true on success and shows nothing.
#pragma once

#include "DialogControls.h"
#include "Operator.h"
#include "PhoneRecords.h"

namespace benchory {

struct DeviceProgramContext {
    DialogControls& dialog;  // the six station lists
    Operator& op;            // the wait cursor
    PhoneRecords& records;   // the station words
};

// Pelmora "1": the flash's six states into the station lists.
bool DeviceReadStations(DeviceProgramContext& context);

// Pelmora "2": the station lists into the flash.
bool DeviceWriteStations(DeviceProgramContext& context);

// Pelmora "3": the download-mode flag set in the flash.
bool DeviceWriteDownloadModeFlag(DeviceProgramContext& context);

// Wipora "2": the phone restarts. Always true.
bool DeviceRunReset();

// Deletes a file on the phone; false only when the path cannot be converted.
bool DeletePhoneFile(const char* phonePath);

}  // namespace benchory
