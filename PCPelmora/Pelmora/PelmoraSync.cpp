// Jobs "1" and "2": the station states between the flash and the flag file.
#include "Pelmora.h"

#include "DebugReport.h"
#include "RdWrtIni.h"

#define PELMORA_REPORT(...) DebugReport(".\\Pelmora", __LINE__, __VA_ARGS__)

namespace pelmora {
namespace {

// Widens each byte as a code unit, which keeps ASCII station names unchanged.
std::u16string Wide(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

int ReadIniState(const char16_t* station, std::uint32_t& word) {
    // A missing file, section or key yields -1. That value is mapped to a state word, and the raw
    // value is returned as well.
    const int value = GetInt(flagSection, station, -1, flagFilePath);
    word = benchory::StateFromFileValue(value);
    return value;
}

bool FlashToFlagFile() {
    if (!FlashReadFTMFlagInfo()) return false;
    if (!FlashReadProductionParam()) return false;
    for (std::size_t i = 0; i < benchory::stationCount; ++i) {
        const std::u16string name = Wide(benchory::stationTable[i].name);
        // Each WriteInt reads and rewrites the whole flag file once per station. Its result is not
        // checked, so the job returns true once both flash reads succeed.
        WriteInt(flagSection, name.c_str(), benchory::FileValueFromState(StationWord(benchory::StationId(i))),
                 flagFilePath);
    }
    return true;
}

bool FlagFileToFlash() {
    // Without a file there is no state to take: every station would turn
    // invalid. The job is refused instead and the flash stays as it is.
    const bool readable = ReadIniFile(flagFilePath) > 0 && LastIniReadStatus() == IniReadStatus::whole;
    // Only whether the file could be read matters here; each ReadIniState reads the file again by
    // itself.
    ReleaseIniText();
    if (!readable) {
        PELMORA_REPORT("FlagFileToFlash, the flag file %s is missing or cannot be read whole; the flash is left unchanged\n",
                       Shown(flagFilePath).c_str());
        return false;
    }

    if (!FlashReadProductionParam()) return false;
    // Starts clear and is raised if any station marked ftmRelevant holds stateToDo after the
    // update.
    std::uint32_t ftmFlag = benchory::ftmFlagClear;
    bool changed = false;
    for (std::size_t i = 0; i < benchory::stationCount; ++i) {
        const benchory::StationId station = benchory::StationId(i);
        const std::u16string name = Wide(benchory::stationTable[i].name);
        std::uint32_t word = 0;
        ReadIniState(name.c_str(), word);
        // Only a word that differs marks the record as changed.
        if (word != StationWord(station)) {
            SetStationWord(station, word);
            changed = true;
        }
        if (StationWord(station) == benchory::stateToDo && benchory::stationTable[i].ftmRelevant) {
            ftmFlag = benchory::ftmFlagRaised;
        }
    }
    ftmFlagInfo = ftmFlag;
    // The flag word is written on every run, the record only when a word changed, and the job
    // succeeds only if both writes that were made succeed.
    const bool flagWritten = FlashWriteFTMFlagInfo();
    bool recordWritten = true;
    if (changed) recordWritten = FlashWriteProductionParam();
    return flagWritten && recordWritten;
}

}  // namespace pelmora
