// The phone's records through the NV items library, and the handlers of the
// identity buttons ("Read", "Write") and the station buttons ("Set",
// "Reset") on the diagnostic road. Every connection is one InitNVComm ...
// CloseNVComm inside one operation.
#pragma once

#include "DialogControls.h"
#include "Operator.h"
#include "PhoneRecords.h"

#include <cstdint>
#include <string>

namespace benchory {

struct NvContext {
    DialogControls& dialog;
    Operator& op;
    PhoneRecords& records;
};

// One connection reading the records asked for (null: not read), in the
// order flag, ProductionParam, BTAddrInfo; true when all reads and the close
// succeeded. A failed read skips the later ones and still closes.
bool ReadNvRecords(const std::string& port, std::uint32_t* ftmFlag, std::uint8_t* productionParam,
                   std::uint8_t* btAddrInfo);

// The FSN box into the record copy and the phone; shows only its failure.
// False only when the record had to be read from the phone first and could
// not be: then nothing was written.
bool WriteFsn(NvContext& context, const std::string& port, const std::string& fsn);

// The "Write IMEI" station set Done, the record sent (every result ignored)
// and "Done" selected in the station's list.
void MarkImeiWritten(NvContext& context, const std::string& port);

// The address into the record copy and the phone; shows ok or error.
void WriteBtAddress(NvContext& context, const std::string& port, std::uint64_t address);

// "Read" and "Write" of the identity page.
void ReadIdentity(NvContext& context, const std::string& port);
void WriteIdentity(NvContext& context, const std::string& port);

// "Set" and "Reset" on the diagnostic road.
void SetStationFlags(NvContext& context, const std::string& port);
void ReloadStationFlags(NvContext& context, const std::string& port);

// The download-mode flag written through the NV library; true only when the
// link opened, the write succeeded and the link closed cleanly.
bool SetDownloadModeFlag(const std::string& port);

}  // namespace benchory
