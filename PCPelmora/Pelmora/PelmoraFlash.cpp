// The flash records, reached through the store whose profile is "MSFlash".
#include "Pelmora.h"

#include "DebugReport.h"
#include "Storage.h"

#include <memory>
#include <new>
#include <span>

#define PELMORA_REPORT(...) DebugReport(".\\Pelmora", __LINE__, __VA_ARGS__)

namespace pelmora {

// Zero until a flash read fills it; the station word functions work on this copy only, and nothing
// reaches the flash until FlashWriteProductionParam.
std::array<std::uint8_t, benchory::productionParamSize> productionParam{};
std::uint32_t ftmFlagInfo = 0;

namespace {

// Stays open until the process ends.
ce::Store flashStore;

bool SameIgnoringCase(std::string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Each byte is widened as unsigned; only ASCII A to Z fold, and texts of different lengths
        // never match.
        char16_t x = char16_t(static_cast<unsigned char>(a[i]));
        char16_t y = b[i];
        if (x >= u'A' && x <= u'Z') x = char16_t(x + 32);
        if (y >= u'A' && y <= u'Z') y = char16_t(y + 32);
        if (x != y) return false;
    }
    return true;
}

// One member of the family of flash requests.
bool FlashRequest(std::uint32_t code, std::uint32_t offset, std::span<std::uint8_t> data, const char* name) {
    // OpenFlashStore must have succeeded first; otherwise every request fails without a report.
    if (!flashStore.valid()) return false;
    std::uint8_t offsetWord[4];
    benchory::StoreLe32(offsetWord, offset);
    std::string error;
    // A read sends the offset word as input and takes the data as output; a write sends the data
    // and the offset word the other way round.
    const bool ok = code == ce::flashIoctlRead ? ce::DeviceIoControl(flashStore, code, offsetWord, data, &error)
                                               : ce::DeviceIoControl(flashStore, code, data, offsetWord, &error);
    if (!ok) PELMORA_REPORT("%s, flash request failed: %s\n", name, error.c_str());
    return ok;
}

}  // namespace

bool OpenFlashStore() {
    ce::StoreInfo info;
    std::string error;
    ce::StoreSearch search = ce::FindFirstStore(info, &error);
    if (!search.valid()) {
        PELMORA_REPORT("OpenFlashStore, %s\n", error.c_str());
        return false;
    }
    bool found = false;
    // Stops at the first store whose profile matches; FindNextStore returning false ends the
    // search with found still false.
    do {
        found = SameIgnoringCase(info.profileName, flashProfileName);
    } while (!found && ce::FindNextStore(search, info));
    // The search is closed before the store is opened, on both the found and the not-found path.
    ce::FindCloseStore(search);
    if (!found) {
        PELMORA_REPORT("OpenFlashStore, no store has the profile MSFlash\n");
        return false;
    }
    flashStore = ce::OpenStore(info.deviceName, &error);
    if (!flashStore.valid()) {
        PELMORA_REPORT("OpenFlashStore, %s\n", error.c_str());
        return false;
    }
    return true;
}

bool FlashReadFTMFlagInfo() {
    std::uint8_t word[benchory::ftmFlagInfoSize];
    const bool ok = FlashRequest(ce::flashIoctlRead, benchory::ftmFlagInfoOffset, word, "FlashReadFTMFlagInfo");
    // A failed request may have put nothing into the word.
    if (ok) ftmFlagInfo = benchory::LoadLe32(word);
    return ok;
}

bool FlashWriteFTMFlagInfo() {
    std::uint8_t word[benchory::ftmFlagInfoSize];
    benchory::StoreLe32(word, ftmFlagInfo);
    return FlashRequest(ce::flashIoctlWrite, benchory::ftmFlagInfoOffset, word, "FlashWriteFTMFlagInfo");
}

bool FlashReadProductionParam() {
    return FlashRequest(ce::flashIoctlRead, benchory::productionParamOffset, productionParam,
                        "FlashReadProductionParam");
}

bool FlashWriteProductionParam() {
    return FlashRequest(ce::flashIoctlWrite, benchory::productionParamOffset, productionParam,
                        "FlashWriteProductionParam");
}

bool WriteDownloadModeFlag() {
    if (!flashStore.valid()) return false;
    // Allocated without throwing; a failed allocation returns false without a report.
    std::unique_ptr<std::uint8_t[]> word(new (std::nothrow) std::uint8_t[benchory::downloadModeFlagSize]);
    if (!word) return false;
    benchory::StoreLe32(word.get(), benchory::downloadModeRequest);
    return FlashRequest(ce::flashIoctlWrite, benchory::downloadModeFlagOffset,
                        {word.get(), benchory::downloadModeFlagSize}, "WriteDownloadModeFlag");
}

std::uint32_t StationWord(benchory::StationId station) {
    // stateOffset is the byte position of the station's 4-byte little-endian word within the copy.
    return benchory::LoadLe32(productionParam.data() + benchory::stationTable[std::size_t(station)].stateOffset);
}

void SetStationWord(benchory::StationId station, std::uint32_t word) {
    benchory::StoreLe32(productionParam.data() + benchory::stationTable[std::size_t(station)].stateOffset, word);
}

}  // namespace pelmora
