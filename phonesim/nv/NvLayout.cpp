/*
 * Maps NV record ids and engine groups to fixed offsets and sizes in flash, and builds the
 * contents a fresh phone holds there. It also turns an IMEI record into identity text and fills in
 * the record's check digit. NvService uses the places to read and write. SeedFreshRecords combines
 * the places with the defaults.
 */
#include "NvLayout.h"

#include "Messages.h"

#include <algorithm>
#include <cstdio>

namespace tavik::sim::nv {

// The byte is cast to the enum. Any value without a case falls out of the switch to nullopt.
std::optional<RecordPlace> NvRecordPlace(std::uint8_t record) {
    switch (diagframe::NvRecord(record)) {
        case diagframe::NvRecord::ftmFlagInfo: return RecordPlace{0x81800, 4};
        case diagframe::NvRecord::productionParam: return RecordPlace{0x82000, 160};
        case diagframe::NvRecord::btAddrInfo: return RecordPlace{btAddrInfoOffset, diagframe::btAddrInfoSize};
    }
    return std::nullopt;
}

std::optional<RecordPlace> GroupPlace(std::uint32_t group) {
    switch (group) {
        case diagframe::groupImei: return RecordPlace{imeiGroupOffset, diagframe::imeiRecordSize};
        case diagframe::groupAdc: return RecordPlace{adcGroupOffset, diagframe::adcRecordSize};
        case diagframe::groupRadio: return RecordPlace{radioGroupOffset, diagframe::radioRecordSize};
    }
    return std::nullopt;
}

std::vector<std::uint8_t> DefaultBtAddrInfo() {
    // Word 0 clear, then the address 0002:C7:A1B2C3 least significant byte first.
    return {0x00, 0x00, 0x00, 0x00, 0xC3, 0xB2, 0xA1, 0xC7, 0x02, 0x00, 0x00, 0x00};
}

// An unknown group gives an empty vector. Otherwise the record is sized from its GroupPlace, so it
// always matches the place it will be written to.
std::vector<std::uint8_t> DefaultGroupRecord(std::uint32_t group) {
    const auto place = GroupPlace(group);
    if (!place) return {};
    std::vector<std::uint8_t> record(place->size);
    if (group == diagframe::groupImei) {
        // Engine data around the digits, as a real record carries.
        const std::uint8_t head[8] = {0x08, 0x1A, 0x00, 0x00, 0x54, 0x56, 0x4B, 0x01};
        std::copy(std::begin(head), std::end(head), record.begin());
        const char* imei = defaultImei;
        for (int k = 0; k < 7; ++k)
            record[std::size_t(8 + k)] = std::uint8_t((imei[2 * k] - '0') << 4 | (imei[2 * k + 1] - '0'));
        // The 15th digit goes in the high nibble of byte 15, with 0x0A as the low nibble.
        record[15] = std::uint8_t((imei[14] - '0') << 4 | 0x0A);
        // The filler value is truncated to a byte, so it wraps once i passes 0xEF.
        for (std::size_t i = 16; i < record.size(); ++i) record[i] = std::uint8_t(0x10 + i);
        return record;
    }
    // Calibration tables: 16-bit little-endian words rising by a fixed step,
    // a different start and step per group so the groups cannot be mixed up.
    const std::uint16_t start = group == diagframe::groupAdc ? 0x0200 : 0x4000;
    const std::uint16_t step = group == diagframe::groupAdc ? 0x0011 : 0x0123;
    // i + 1 < size skips a trailing odd byte, which stays zero.
    for (std::size_t i = 0; i + 1 < record.size(); i += 2) {
        // For the ADC group, word 0 is 0x0200 and word 1 is 0x0211, stored as the bytes 00 02 11
        // 02. For any other group the words run 0x4000, 0x4123 and so on, and each word wraps at
        // 16 bits.
        const std::uint16_t word = std::uint16_t(start + step * (i / 2));
        record[i] = std::uint8_t(word);
        record[i + 1] = std::uint8_t(word >> 8);
    }
    return record;
}

std::string IdentityOf(const std::vector<std::uint8_t>& imeiRecord) {
    // A record of the wrong size gives an empty string, and so does one whose bytes 8 to 15 are
    // all 0xFF.
    if (imeiRecord.size() != diagframe::imeiRecordSize) return {};
    if (std::all_of(imeiRecord.begin() + 8, imeiRecord.begin() + 16, [](std::uint8_t b) { return b == 0xFF; }))
        return {};
    char text[16];
    // Seven bytes of two hex characters each, plus one nibble, make 15 characters. With the
    // terminator that fills all 16 bytes of text. A nibble above 9 shows as a letter.
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x%02x%x", imeiRecord[8], imeiRecord[9],
                  imeiRecord[10], imeiRecord[11], imeiRecord[12], imeiRecord[13], imeiRecord[14],
                  unsigned(imeiRecord[15] >> 4));
    return text;
}

// The input is assumed to hold only decimal characters; nothing checks this. Example: for "59",
// the 9 is doubled to 18 and reduced to 9, the 5 is added, the sum is 14, and the check digit is
// 6.
char LuhnCheckDigit(std::string_view digits) {
    int sum = 0;
    // From the right, every other digit starting with the last one is doubled.
    bool doubled = true;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, doubled = !doubled) {
        int d = *it - '0';
        if (doubled) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        sum += d;
    }
    // The outer % 10 turns a sum that is already a multiple of ten into the digit 0 rather than
    // 10.
    return char('0' + (10 - sum % 10) % 10);
}

void WithImeiCheckDigit(std::vector<std::uint8_t>& imeiRecord) {
    if (imeiRecord.size() != diagframe::imeiRecordSize) return;
    std::string digits;
    for (std::size_t i = 8; i < 15; ++i) {
        const unsigned high = imeiRecord[i] >> 4, low = imeiRecord[i] & 0x0F;
        // An erased byte 0xFF has nibbles above 9, so the record returns here unchanged.
        if (high > 9 || low > 9) return;
        digits += char('0' + high);
        digits += char('0' + low);
    }
    const auto check = std::uint8_t(LuhnCheckDigit(digits) - '0');
    imeiRecord[15] = std::uint8_t(check << 4 | (imeiRecord[15] & 0x0F));
}

}  // namespace tavik::sim::nv
