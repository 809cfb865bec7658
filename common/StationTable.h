// The six production stations and the phone records that hold their states.
// Both the PC program and the phone program use this one table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace benchory {

using StationId = int;  // index 0 to 5 in table order

struct Station {
    std::string_view name;      // key in the flag file, shown to the operator
    int listId;                 // the dialog's drop-down list for the station
    std::size_t stateOffset;    // offset of the state word in ProductionParam
    bool ftmRelevant;           // "To do" here raises the FTM flag word
};

inline constexpr std::size_t stationCount = 6;

inline constexpr std::array<Station, stationCount> stationTable{{
    {"Calibration", 1027, 136, true},
    {"Final Test", 1028, 140, true},
    {"Board MMI", 1029, 144, false},
    {"Assembly MMI", 1030, 148, false},
    {"Antenna Test", 1031, 152, true},
    {"Write IMEI", 1032, 156, true},
}};

// State words as the phone stores them.
inline constexpr std::uint32_t stateDone = 0x00000000;
inline constexpr std::uint32_t stateToDo = 0xFFFF0000;
inline constexpr std::uint32_t stateInvalid = 0xFFFFFFFF;  // shown as "To do"

// FTM flag word values.
inline constexpr std::uint32_t ftmFlagRaised = 0xFFFF0000;
inline constexpr std::uint32_t ftmFlagClear = 0xFFFFFFFF;

// Download-mode flag value that asks the phone to enter download mode at restart.
inline constexpr std::uint32_t downloadModeRequest = 0xFFFF0000;

// Flash records (byte offsets in the flash store).
inline constexpr std::uint32_t ftmFlagInfoOffset = 0x81800;
inline constexpr std::size_t ftmFlagInfoSize = 4;
inline constexpr std::uint32_t productionParamOffset = 0x82000;
inline constexpr std::size_t productionParamSize = 160;
inline constexpr std::uint32_t downloadModeFlagOffset = 0x86000;
inline constexpr std::size_t downloadModeFlagSize = 4;

// Fields of ProductionParam that the system interprets.
inline constexpr std::size_t fsnOffset = 0;
inline constexpr std::size_t fsnSize = 64;
inline constexpr std::size_t fsnClearWordOffset = 128;

// Station list items.
inline constexpr int listItemToDo = 0;
inline constexpr int listItemDone = 1;

// Any non-zero word reads as "To do".
constexpr bool IsDone(std::uint32_t word) { return word == stateDone; }

// Flag file value -> state word: 1 is Done, 0 is To do, anything else invalid.
constexpr std::uint32_t StateFromFileValue(long value) {
    return value == 1 ? stateDone : value == 0 ? stateToDo : stateInvalid;
}

// State word -> flag file value: only the word 0 is written as 1.
constexpr int FileValueFromState(std::uint32_t word) { return IsDone(word) ? 1 : 0; }

// The station whose list has this identifier, if any.
std::optional<StationId> StationOfList(int listId);

// The station with this name, compared without regard to case, if any.
std::optional<StationId> StationOfName(std::string_view name);

constexpr std::uint32_t LoadLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

constexpr void StoreLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

}  // namespace benchory
