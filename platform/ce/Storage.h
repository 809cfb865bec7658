// The phone's storage manager: the stores of the store list, found in list
// order and opened by device name, and the flash driver's two requests on an
// opened store, backed by the store's flash image.
#pragma once

#include "FlashImage.h"
#include "StoreList.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ce {

// Reads a run of bytes: input the 4-byte flash offset (little-endian), output
// the destination, whose size is the length of the run.
inline constexpr std::uint32_t flashIoctlRead = 0x221C10;
// Writes a run of bytes: input the source, output the 4-byte flash offset.
inline constexpr std::uint32_t flashIoctlWrite = 0x221C14;

// What a store search yields for each store.
struct StoreInfo {
    std::string deviceName;   // "DSK1:"
    std::string profileName;  // "MSFlash"
};

// The search handle of FindFirstStore; it closes itself when it goes.
class StoreSearch {
public:
    bool valid() const { return open_; }

private:
    friend StoreSearch FindFirstStore(const std::filesystem::path&, StoreInfo&, std::string*);
    friend bool FindNextStore(StoreSearch&, StoreInfo&);
    friend bool FindCloseStore(StoreSearch&);
    std::vector<StoreEntry> stores_;
    std::size_t next_ = 0;
    bool open_ = false;
};

// Starts a search of the phone's stores (the list named by TAVIK_PHONE_STORES)
// and yields the first. The handle is invalid when the list cannot be read or
// holds no store; error then says which.
StoreSearch FindFirstStore(StoreInfo& info, std::string* error = nullptr);
StoreSearch FindFirstStore(const std::filesystem::path& storeList, StoreInfo& info, std::string* error = nullptr);

// Yields the next store; false when there is none.
bool FindNextStore(StoreSearch& search, StoreInfo& info);

// Ends the search; false when the handle was not a valid search.
bool FindCloseStore(StoreSearch& search);

// An opened store; moved, never copied.
class Store {
public:
    Store() = default;
    bool valid() const { return image_.has_value(); }
    const std::string& deviceName() const { return deviceName_; }

private:
    friend Store OpenStore(const std::filesystem::path&, std::string_view, std::string*);
    friend bool DeviceIoControl(Store&, std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                                std::string*);
    std::string deviceName_;
    std::optional<FlashImage> image_;
};

// Opens the store with this device name (exact match). Invalid when no such
// store is listed or its flash image does not exist.
Store OpenStore(std::string_view deviceName, std::string* error = nullptr);
Store OpenStore(const std::filesystem::path& storeList, std::string_view deviceName, std::string* error = nullptr);

// Passes a request to the store's flash driver; other control codes, a wrong
// offset buffer size, a run outside the flash and an invalid store all fail.
bool DeviceIoControl(Store& store, std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                     std::string* error = nullptr);

}  // namespace ce
