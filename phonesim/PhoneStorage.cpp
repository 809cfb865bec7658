#include "PhoneStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "Crc16.h"
#include "Fd.h"
#include "FlashImage.h"
#include "Messages.h"
#include "NvFlash.h"
#include "NvLayout.h"
#include "RuntimeDir.h"
#include "StateLayout.h"
#include "StationTable.h"
#include "UnixSocket.h"

namespace tavik::sim {
namespace {

constexpr std::size_t cardImageSize = 64 * 1024;

bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// A folder of the phone's state: another user, or a device program that put
// a link in a folder's place, must not steer the emulator's writes.
bool OpenFolder(Fd& folder, int at, const std::filesystem::path& name, const std::filesystem::path& shownAs,
                std::string* error) {
    std::string why;
    folder = OpenPrivateFolder(at, name, FolderAccess::othersMayRead, &why);
    return folder ? true : Fail(error, "state folder " + shownAs.string() + ": " + why);
}

bool TouchFile(int folder, const std::filesystem::path& shownAs, const char* name, std::string* error) {
    const Fd fd(::openat(folder, name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd) return Fail(error, "cannot create " + shownAs.string() + ": " + std::strerror(errno));
    return true;
}

// The store list is one line per store, fields separated by tabs: a path
// holding a tab or a line end cannot be written into it.
bool FitsStoreList(const std::filesystem::path& path) {
    return path.native().find_first_of("\t\n\r") == std::string::npos;
}

bool WriteStoreList(const PhoneStorage& storage, std::string* error) {
    const std::string text = "DSK2:\tSDMemory\t" + storage.cardImage.string() + "\n" +
                             "DSK1:\tMSFlash\t" + storage.flashImage.string() + "\n";
    // Through a temporary file of a fresh name, so a device program never
    // reads half a list and nothing already in the folder is written through.
    std::string temporary = storage.storeList.string() + ".XXXXXX";
    const Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return Fail(error, "cannot write " + storage.storeList.string() + ": " + std::strerror(errno));
    const bool written = WriteAll(fd.get(), text) && ::fsync(fd.get()) == 0;
    if (!written || ::rename(temporary.c_str(), storage.storeList.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return Fail(error, "cannot write " + storage.storeList.string() + ": " + std::strerror(code));
    }
    return true;
}

std::string HexWord(std::uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", word);
    return text;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
    std::string hex;
    for (std::uint8_t byte : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        hex += pair;
    }
    return hex;
}

constexpr std::uint32_t engineGroups[] = {diagframe::groupImei, diagframe::groupAdc, diagframe::groupRadio};

nv::RecordPlace BtAddrInfoPlace() { return *nv::NvRecordPlace(std::uint8_t(diagframe::NvRecord::btAddrInfo)); }

// Where the last record ends: an image shorter than that cannot hold the phone.
std::size_t RecordsEnd() {
    std::size_t end = benchory::downloadModeFlagOffset + benchory::downloadModeFlagSize;
    end = std::max(end, BtAddrInfoPlace().offset + BtAddrInfoPlace().size);
    for (std::uint32_t group : engineGroups) {
        const auto place = *nv::GroupPlace(group);
        end = std::max(end, place.offset + place.size);
    }
    return end;
}

// A group's checksum (the NV frames' CRC-16) and its first bytes: enough to
// tell whether a restore brought the data back, on one short line.
void DescribeGroup(KeyValues& values, const std::string& name, const std::vector<std::uint8_t>& group) {
    char crc[8];
    std::snprintf(crc, sizeof crc, "0x%04X", unsigned(diagframe::Crc16(group)));
    values.emplace_back(name + "-group-crc16", crc);
    values.emplace_back(name + "-group-head", HexBytes(std::span(group).first(std::min<std::size_t>(group.size(), 32))));
}

}  // namespace

PhoneStorage::PhoneStorage(const std::filesystem::path& dir)
    : stateDir(dir),
      flashImage(dir / flashImageName),
      cardImage(dir / cardImageName),
      root(dir / phoneRootName),
      storeList(dir / storeListName) {}

bool PhoneStorage::prepare(std::string* error) const {
    if (!FitsStoreList(stateDir))
        return Fail(error, "state folder path must not hold tabs or line ends: " + stateDir.string());
    CreateParentFolders(stateDir);
    Fd state, phoneRoot, windows, system, programFiles;
    if (!OpenFolder(state, AT_FDCWD, stateDir, stateDir, error) ||
        !OpenFolder(phoneRoot, state.get(), phoneRootName, root, error) ||
        !OpenFolder(windows, phoneRoot.get(), "Windows", root / "Windows", error) ||
        !OpenFolder(system, windows.get(), "System", root / "Windows" / "System", error) ||
        !OpenFolder(programFiles, phoneRoot.get(), "Program Files", root / "Program Files", error) ||
        !TouchFile(system.get(), root / "Windows" / "System" / "System.mky", "System.mky", error))
        return false;

    std::string why;
    ce::FlashImage flash(flashImage);
    if (!flash.create(ce::FlashImage::defaultSize, &why))
        return Fail(error, "flash image " + flashImage.string() + ": " + why);
    if (flash.size() < RecordsEnd())
        return Fail(error, "flash image " + flashImage.string() + " is too small (" +
                               std::to_string(flash.size()) + " bytes) to hold the phone's records");
    // Erased records only: a phone keeps its identity and calibration data
    // from run to run.
    nv::ImageFlash records(flashImage);
    if (!nv::SeedFreshRecords(records, &why))
        return Fail(error, "flash image " + flashImage.string() + ": cannot seed the fresh records: " + why);
    ce::FlashImage card(cardImage);
    if (!card.create(cardImageSize, &why))
        return Fail(error, "card image " + cardImage.string() + ": " + why);
    return WriteStoreList(*this, error);
}

bool ReadRecords(const ce::FlashImage& flash, PhoneRecords& records, std::string* error) {
    std::array<std::uint8_t, 4> word{};
    if (!flash.read(benchory::ftmFlagInfoOffset, word, error)) return false;
    records.ftmFlag = benchory::LoadLe32(word.data());
    if (!flash.read(benchory::productionParamOffset, records.productionParam, error)) return false;
    if (!flash.read(benchory::downloadModeFlagOffset, word, error)) return false;
    records.downloadFlag = benchory::LoadLe32(word.data());
    if (!flash.read(BtAddrInfoPlace().offset, records.btAddrInfo, error)) return false;
    for (std::uint32_t group : engineGroups) {
        const auto place = *nv::GroupPlace(group);
        auto& bytes = group == diagframe::groupImei  ? records.imeiGroup
                      : group == diagframe::groupAdc ? records.adcGroup
                                                     : records.radioGroup;
        bytes.resize(place.size);
        if (!flash.read(place.offset, bytes, error)) return false;
    }
    return true;
}

KeyValues DescribeRecords(const PhoneRecords& records) {
    KeyValues values;
    values.emplace_back("ftm-flag", HexWord(records.ftmFlag));

    values.emplace_back("production-param", HexBytes(records.productionParam));

    // The FSN is text up to its first zero byte; anything unprintable is
    // shown as \xHH so that the reply stays one line per key.
    std::string fsn;
    for (std::size_t i = benchory::fsnOffset; i < benchory::fsnOffset + benchory::fsnSize; ++i) {
        const std::uint8_t c = records.productionParam[i];
        if (c == 0) break;
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            fsn += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            fsn += escaped;
        }
    }
    values.emplace_back("fsn", fsn);

    for (const auto& station : benchory::stationTable) {
        const auto word = benchory::LoadLe32(records.productionParam.data() + station.stateOffset);
        values.emplace_back("state." + std::string(station.name), HexWord(word));
    }
    values.emplace_back("download-flag", HexWord(records.downloadFlag));

    const auto& bt = records.btAddrInfo;
    values.emplace_back("bt-addr-info", HexBytes(bt));
    // As Benchory shows it: NAP, UAP, LAP, most significant digit first.
    char address[16];
    std::snprintf(address, sizeof address, "%04x%02x%06x", unsigned(bt[8] | bt[9] << 8), unsigned(bt[7]),
                  unsigned(bt[4] | bt[5] << 8 | bt[6] << 16));
    values.emplace_back("bt-addr", address);
    values.emplace_back("imei", nv::IdentityOf(records.imeiGroup));
    DescribeGroup(values, "imei", records.imeiGroup);
    DescribeGroup(values, "adc", records.adcGroup);
    DescribeGroup(values, "radio", records.radioGroup);
    return values;
}

}  // namespace tavik::sim
