/*
 * Computes the frame check sequence from a 256-entry table built at compile time. Each entry is
 * one byte shifted through eight rounds of the reflected polynomial, and Crc16 folds in one input
 * byte per lookup, starting from 0xFFFF and inverting the result.
 */
#include "Crc16.h"

#include <array>

namespace diagframe {
namespace {

constexpr std::array<std::uint16_t, 256> MakeTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = std::uint16_t(i);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0x8408) : std::uint16_t(crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr auto table = MakeTable();

}  // namespace

std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) crc = std::uint16_t((crc >> 8) ^ table[(crc ^ b) & 0xFF]);
    return std::uint16_t(~crc);
}

}  // namespace diagframe
