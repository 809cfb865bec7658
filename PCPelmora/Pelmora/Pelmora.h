// Pelmora, the phone's station program: one job per run, chosen by the first
// character of its argument. "1" writes the station flag file from the flash,
// "2" updates the flash from the file, "3" sets the download-mode flag.
// Reports go to the debug output under the source ".\Pelmora"; the exit code
// is always 0.
#pragma once

#include "StationTable.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

inline constexpr std::size_t modulePathUnits = 256;
inline constexpr char16_t flagFilePath[] = u"\\Program Files\\Pelmora.txt";
inline constexpr char16_t flagSection[] = u"Pelmora";
inline constexpr char16_t flashProfileName[] = u"MSFlash";

// Argument 0 is the module path; the command line follows, split at white
// space outside double quotes, with every double quote removed.
std::vector<std::u16string> SplitArguments(std::u16string_view modulePath, std::u16string_view commandLine);

int PelmoraMain(int argc, const char16_t* const* argv);

// The flash records (process-wide, zero at start) and the flash store.
extern std::array<std::uint8_t, benchory::productionParamSize> productionParam;
extern std::uint32_t ftmFlagInfo;

bool OpenFlashStore();
bool FlashReadFTMFlagInfo();
bool FlashWriteFTMFlagInfo();
bool FlashReadProductionParam();
bool FlashWriteProductionParam();
bool WriteDownloadModeFlag();

// The state word of a station in the ProductionParam copy.
std::uint32_t StationWord(benchory::StationId station);
void SetStationWord(benchory::StationId station, std::uint32_t word);

// Flag synchronisation: jobs "1" and "2".
int ReadIniState(const char16_t* station, std::uint32_t& word);
bool FlashToFlagFile();
bool FlagFileToFlash();

}  // namespace pelmora
