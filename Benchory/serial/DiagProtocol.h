// The bytes of the diagnostic port: command frames, the mode reply and the
// text handshakes. Pure functions, shared by the PC and the emulated phone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace benchory {

inline constexpr std::uint16_t commandHeader = 0xAA83;  // 0x83 then 0xAA on the wire
inline constexpr std::size_t commandFrameSize = 4;

inline constexpr std::uint16_t commandHandshake = 0;
inline constexpr std::uint16_t commandRestart = 4;
inline constexpr std::uint16_t commandModeQuery = 5;

using CommandFrame = std::array<std::uint8_t, commandFrameSize>;

constexpr CommandFrame MakeCommandFrame(std::uint16_t code) {
    return {std::uint8_t(commandHeader & 0xFF), std::uint8_t(commandHeader >> 8),
            std::uint8_t(code & 0xFF), std::uint8_t(code >> 8)};
}

// Where a received byte run stands as a command frame (phone side).
enum class FrameMatch { notAFrame, incomplete, complete };
FrameMatch MatchCommandFrame(std::span<const std::uint8_t> bytes, std::uint16_t& code);

// The mode reply: 0xAA 0x83 0x05 0x00 then the mode byte; the header bytes
// stand in the reverse order of the command's.
inline constexpr std::size_t modeReplySize = 5;
inline constexpr std::uint8_t calibrationMode = 0xC0;

std::array<std::uint8_t, modeReplySize> MakeModeReply(std::uint8_t mode);

// The mode byte of a well-formed reply of exactly modeReplySize bytes.
std::optional<std::uint8_t> ParseModeReply(std::span<const std::uint8_t> reply);

struct HandshakeTokens {
    std::string_view success;
    std::string_view prompt;
    std::uint8_t answer;  // sent when a block holds the prompt but not the success token
};

inline constexpr HandshakeTokens tatHandshake{"O", "I", 'O'};
inline constexpr HandshakeTokens atCmdHandshake{"+UP", "I", ' '};

inline constexpr std::size_t handshakeBlockSize = 80;

enum class HandshakeStep { keepWaiting, sendAnswer, succeeded };

// One received block read as zero-terminated text of at most
// handshakeBlockSize bytes: success wins over the prompt.
HandshakeStep ScanHandshakeBlock(std::span<const std::uint8_t> block, const HandshakeTokens& tokens);

}  // namespace benchory
