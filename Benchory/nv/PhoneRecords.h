// Benchory's copies of the phone's records, kept for the whole run: reads
// overwrite them, writes send them whole, so fields an operation does not set
// go back to the phone as they were last read (or zero if never read).
#pragma once

#include "StationTable.h"

#include <array>
#include <cstdint>
#include <string>

namespace benchory {

inline constexpr std::size_t btAddrInfoSize = 12;

struct PhoneRecords {
    std::array<std::uint8_t, productionParamSize> productionParam{};
    std::array<std::uint8_t, btAddrInfoSize> btAddrInfo{};
    std::uint32_t ftmFlag = 0;
    // The port whose phone the ProductionParam copy was last read from; empty
    // when the last read failed or none was made. A write sends the whole
    // record, so a copy that is not the attached phone's is read first.
    std::string productionParamPort;

    std::uint32_t StationWord(StationId station) const {
        return LoadLe32(productionParam.data() + stationTable[std::size_t(station)].stateOffset);
    }
    void SetStationWord(StationId station, std::uint32_t word) {
        StoreLe32(productionParam.data() + stationTable[std::size_t(station)].stateOffset, word);
    }
};

}  // namespace benchory
