/*
 * Implements the store search and store access declared in Storage.h on top of the parsed store
 * list. A search reads the whole list once into its handle and then hands out entries by index, so
 * later edits to the list file do not change a running search. OpenStore rereads the list, takes
 * the entry whose device name matches and keeps a FlashImage for its image. DeviceIoControl
 * decodes the offset word and forwards the run to that image.
 */
#include "Storage.h"

#include "PhoneEnvironment.h"

#include <cstdio>

namespace ce {
namespace {

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// Little-endian decode of the first four bytes, which the caller has checked exist: {0x00, 0x20,
// 0x08, 0x00} gives 0x00082000.
std::uint32_t OffsetWord(std::span<const std::uint8_t> word) {
    return std::uint32_t(word[0]) | std::uint32_t(word[1]) << 8 | std::uint32_t(word[2]) << 16 |
           std::uint32_t(word[3]) << 24;
}

}  // namespace

StoreSearch FindFirstStore(const std::filesystem::path& storeList, StoreInfo& info, std::string* error) {
    StoreSearch search;
    std::optional<std::vector<StoreEntry>> stores = ReadStoreList(storeList, error);
    if (!stores) return search;
    if (stores->empty()) {
        SetError(error, "the store list " + storeList.string() + " holds no store");
        return search;
    }
    // The first entry is yielded right here, so the next FindNextStore starts at index 1.
    search.stores_ = std::move(*stores);
    search.open_ = true;
    info = {search.stores_[0].deviceName, search.stores_[0].profileName};
    search.next_ = 1;
    return search;
}

StoreSearch FindFirstStore(StoreInfo& info, std::string* error) {
    const std::optional<std::filesystem::path> list = PhoneStoreList(error);
    if (!list) return {};
    return FindFirstStore(*list, info, error);
}

bool FindNextStore(StoreSearch& search, StoreInfo& info) {
    // A closed or default handle and an exhausted list both give false and leave info untouched.
    if (!search.open_ || search.next_ >= search.stores_.size()) return false;
    const StoreEntry& entry = search.stores_[search.next_++];
    info = {entry.deviceName, entry.profileName};
    return true;
}

bool FindCloseStore(StoreSearch& search) {
    if (!search.open_) return false;
    search.open_ = false;
    search.stores_.clear();
    return true;
}

Store OpenStore(const std::filesystem::path& storeList, std::string_view deviceName, std::string* error) {
    Store store;
    const std::optional<std::vector<StoreEntry>> stores = ReadStoreList(storeList, error);
    if (!stores) return store;
    for (const StoreEntry& entry : *stores) {
        // The comparison is exact and case-sensitive, so "dsk1:" does not open "DSK1:". The parser
        // refuses duplicate names, so at most one entry matches.
        if (entry.deviceName != deviceName) continue;
        FlashImage image(entry.image);
        std::error_code ec;
        // The error_code overload makes a missing image report false instead of throwing.
        if (!std::filesystem::is_regular_file(entry.image, ec)) {
            SetError(error, "the flash image " + entry.image.string() + " of store " + entry.deviceName +
                                " does not exist");
            return store;
        }
        store.deviceName_ = entry.deviceName;
        store.image_.emplace(std::move(image));
        return store;
    }
    SetError(error, "no store with device name " + std::string(deviceName));
    return store;
}

Store OpenStore(std::string_view deviceName, std::string* error) {
    const std::optional<std::filesystem::path> list = PhoneStoreList(error);
    if (!list) return {};
    return OpenStore(*list, deviceName, error);
}

bool DeviceIoControl(Store& store, std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                     std::string* error) {
    if (!store.valid()) {
        SetError(error, "the store is not open");
        return false;
    }
    char text[96];
    switch (code) {
    // For a read, in carries the offset and out is the destination, whose size sets the run
    // length; bounds are left to FlashImage.
    case flashIoctlRead:
        if (in.size() != 4) {
            std::snprintf(text, sizeof text, "flash read: the offset buffer holds %zu bytes, not 4", in.size());
            SetError(error, text);
            return false;
        }
        return store.image_->read(OffsetWord(in), out, error);
    // For a write the roles swap: in is the data and out carries the offset.
    case flashIoctlWrite:
        if (out.size() != 4) {
            std::snprintf(text, sizeof text, "flash write: the offset buffer holds %zu bytes, not 4", out.size());
            SetError(error, text);
            return false;
        }
        return store.image_->write(OffsetWord(out), in, error);
    default:
        std::snprintf(text, sizeof text, "control code 0x%X is not supported by the flash driver", unsigned(code));
        SetError(error, text);
        return false;
    }
}

}  // namespace ce
