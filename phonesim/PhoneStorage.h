// The phone's lasting state in its state folder: the flash image, a second
// (storage card) image, the phone's file system root and the store list that
// device programs read to find the flash store.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ControlProtocol.h"

namespace ce {
class FlashImage;
}

namespace tavik::sim {

struct PhoneStorage {
    explicit PhoneStorage(const std::filesystem::path& stateDir);

    std::filesystem::path stateDir;
    std::filesystem::path flashImage;  // the "MSFlash" store
    std::filesystem::path cardImage;   // a storage card store listed before it
    std::filesystem::path root;        // the phone's file system
    std::filesystem::path storeList;

    // Creates what is missing (folders 0700, the images erased, the probe
    // file "\Windows\System\System.mky", "\Program Files") and rewrites the
    // store list. The state folder and the root's folders must be real
    // folders of this user that no other user may write into; no link in the
    // folder is followed. Keeps an existing flash image as it is, so the phone's
    // records survive between runs; only the records that the NV and engine
    // traffic reach get a fresh phone's contents, and only while erased.
    bool prepare(std::string* error) const;
};

// The phone's records as they stand in the flash.
struct PhoneRecords {
    std::uint32_t ftmFlag = 0;
    std::array<std::uint8_t, 160> productionParam{};
    std::uint32_t downloadFlag = 0;
    std::array<std::uint8_t, 12> btAddrInfo{};
    std::vector<std::uint8_t> imeiGroup, adcGroup, radioGroup;  // the engine's parameter groups
};

bool ReadRecords(const ce::FlashImage& flash, PhoneRecords& records, std::string* error);

// The records for the dump reply: hex words, the FSN text, the six station
// state words by station name, the Bluetooth address, the IMEI, and each
// engine group's checksum and first bytes.
KeyValues DescribeRecords(const PhoneRecords& records);

}  // namespace tavik::sim
