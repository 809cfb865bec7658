/*
 * Stateless encoding and checking of diagnostic-port bytes: spotting a command frame as it
 * arrives, building and checking the mode reply, and sorting one handshake block into a next step.
 */
#include "DiagProtocol.h"

#include <algorithm>
#include <string_view>

namespace benchory {

FrameMatch MatchCommandFrame(std::span<const std::uint8_t> bytes, std::uint16_t& code) {
    const CommandFrame header = MakeCommandFrame(0);
    // At most the two header bytes are compared, so a run too short to hold the code still counts
    // as a started frame. {0x83} gives incomplete, {0x84} gives notAFrame, and an empty run gives
    // incomplete.
    std::size_t headerBytes = std::min<std::size_t>(bytes.size(), 2);
    if (!std::equal(bytes.begin(), bytes.begin() + std::ptrdiff_t(headerBytes), header.begin()))
        return FrameMatch::notAFrame;
    if (bytes.size() < commandFrameSize) return FrameMatch::incomplete;
    // The code is little-endian and is set only on complete; bytes 05 00 give 5.
    code = std::uint16_t(bytes[2] | bytes[3] << 8);
    return FrameMatch::complete;
}

std::array<std::uint8_t, modeReplySize> MakeModeReply(std::uint8_t mode) {
    return {std::uint8_t(commandHeader >> 8), std::uint8_t(commandHeader & 0xFF),
            std::uint8_t(commandModeQuery & 0xFF), std::uint8_t(commandModeQuery >> 8), mode};
}

std::optional<std::uint8_t> ParseModeReply(std::span<const std::uint8_t> reply) {
    if (reply.size() != modeReplySize) return std::nullopt;
    auto expected = MakeModeReply(0);
    if (!std::equal(reply.begin(), reply.begin() + 4, expected.begin())) return std::nullopt;
    return reply[4];
}

HandshakeStep ScanHandshakeBlock(std::span<const std::uint8_t> block, const HandshakeTokens& tokens) {
    std::size_t limit = std::min(block.size(), handshakeBlockSize);
    // The text ends at the first zero byte or at 80 bytes. Success is tested first, so a block
    // holding both tokens succeeds.
    auto end = std::find(block.begin(), block.begin() + std::ptrdiff_t(limit), 0);
    std::string_view text(reinterpret_cast<const char*>(block.data()), std::size_t(end - block.begin()));
    if (text.find(tokens.success) != std::string_view::npos) return HandshakeStep::succeeded;
    if (text.find(tokens.prompt) != std::string_view::npos) return HandshakeStep::sendAnswer;
    return HandshakeStep::keepWaiting;
}

}  // namespace benchory
