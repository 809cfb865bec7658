// Where the phone keeps the records that only the NV and engine traffic reach,
// and what a fresh phone holds in them. The production records at 0x81800,
// 0x82000 and 0x86000 belong to the station record layout and stay erased on
// a fresh phone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::sim::nv {

struct RecordPlace {
    std::uint32_t offset;
    std::size_t size;
};

inline constexpr std::uint32_t btAddrInfoOffset = 0x83000;
inline constexpr std::uint32_t imeiGroupOffset = 0x84000;
inline constexpr std::uint32_t adcGroupOffset = 0x84100;
inline constexpr std::uint32_t radioGroupOffset = 0x88000;

// The knob value that makes the download-mode flag read-only, beside the
// record ids of the NV records.
inline constexpr std::uint8_t downloadFlagRecord = 4;

// The place of an NV record by its id; nothing for an unknown id.
std::optional<RecordPlace> NvRecordPlace(std::uint8_t record);

// The place of an engine group; nothing for an unknown group.
std::optional<RecordPlace> GroupPlace(std::uint32_t group);

// The IMEI a fresh phone carries (digit 15 is its check digit).
inline constexpr const char* defaultImei = "351234567890124";

// Contents of a fresh phone's records: recognisable, never erased-looking.
std::vector<std::uint8_t> DefaultBtAddrInfo();
std::vector<std::uint8_t> DefaultGroupRecord(std::uint32_t group);

// The phone's identity as the engine reports it: the IMEI digits of the IMEI
// record (bytes 8 to 14, then the high nibble of byte 15) as lower-case hex
// text, or nothing while the record is erased.
std::string IdentityOf(const std::vector<std::uint8_t>& imeiRecord);

// The Luhn check digit of a text of decimal digits, as a character.
char LuhnCheckDigit(std::string_view digits);

// Puts the check digit of IMEI digits 1 to 14 into the high nibble of byte 15
// (its low nibble stays). A record whose digits are not all decimal, an erased
// one included, is left as it is: there is no check digit to give it.
void WithImeiCheckDigit(std::vector<std::uint8_t>& imeiRecord);

}  // namespace tavik::sim::nv
