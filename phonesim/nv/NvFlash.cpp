/*
 * Flash access for the NV service comes in two forms: ImageFlash passes each read and write to a
 * flash image file, and MemoryFlash keeps the bytes in a vector that starts fully erased (0xFF).
 * Both refuse any access that would run past the end of the flash. SeedFreshRecords uses only the
 * NvFlash interface, so it works the same on either kind.
 */
#include "NvFlash.h"

#include "Messages.h"
#include "NvLayout.h"

#include <algorithm>
#include <cstring>

namespace tavik::sim::nv {
namespace {

// Comparing length with size - offset, and only after offset <= size has passed, means the
// subtraction never wraps. For example, with size 16 and offset 10, a length of 6 passes and a
// length of 7 fails.
bool InRange(std::uint32_t offset, std::size_t length, std::size_t size) {
    return offset <= size && length <= size - offset;
}

// Reads place.size bytes and writes fresh only when every one of them is 0xFF. A record with any
// other byte counts as holding data and returns true untouched.
bool SeedOne(NvFlash& flash, RecordPlace place, const std::vector<std::uint8_t>& fresh, std::string* error) {
    std::vector<std::uint8_t> now(place.size);
    if (!flash.read(place.offset, now, error)) return false;
    if (!std::all_of(now.begin(), now.end(), [](std::uint8_t b) { return b == 0xFF; })) return true;
    return flash.write(place.offset, fresh, error);
}

}  // namespace

// An out-of-range read copies nothing, and error is filled only when the caller passed one.
bool MemoryFlash::read(std::uint32_t offset, std::span<std::uint8_t> data, std::string* error) {
    if (!InRange(offset, data.size(), bytes_.size())) {
        if (error) *error = "read outside the flash";
        return false;
    }
    std::memcpy(data.data(), bytes_.data() + offset, data.size());
    return true;
}

bool MemoryFlash::write(std::uint32_t offset, std::span<const std::uint8_t> data, std::string* error) {
    if (!InRange(offset, data.size(), bytes_.size())) {
        if (error) *error = "write outside the flash";
        return false;
    }
    std::memcpy(bytes_.data() + offset, data.data(), data.size());
    return true;
}

// The dereferences rely on these ids and groups having cases in NvRecordPlace and GroupPlace. The
// first failure stops seeding, and records seeded before it stay written.
bool SeedFreshRecords(NvFlash& flash, std::string* error) {
    if (!SeedOne(flash, *NvRecordPlace(std::uint8_t(diagframe::NvRecord::btAddrInfo)), DefaultBtAddrInfo(), error))
        return false;
    for (std::uint32_t group : {diagframe::groupImei, diagframe::groupAdc, diagframe::groupRadio}) {
        if (!SeedOne(flash, *GroupPlace(group), DefaultGroupRecord(group), error)) return false;
    }
    return true;
}

}  // namespace tavik::sim::nv
