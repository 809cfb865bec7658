// CRC-16 of the NV and engine frames: the HDLC frame check sequence
// (reflected polynomial 0x1021, initial value 0xFFFF, final inversion).
#pragma once

#include <cstdint>
#include <span>

namespace diagframe {

std::uint16_t Crc16(std::span<const std::uint8_t> bytes);

}  // namespace diagframe
