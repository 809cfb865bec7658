// Feeds arbitrary line bytes to the readers of mode replies, handshake blocks
// and command frames, and checks what they claim against the bytes.
#include "DiagProtocol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

using namespace benchory;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

bool Contains(std::span<const std::uint8_t> b, std::string_view token) {
    std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    return text.find(token) != std::string_view::npos;
}

void CheckHandshake(std::span<const std::uint8_t> block, const HandshakeTokens& t) {
    auto step = ScanHandshakeBlock(block, t);
    std::size_t limit = std::min(block.size(), handshakeBlockSize);
    auto text = block.first(std::size_t(std::find(block.begin(), block.begin() + std::ptrdiff_t(limit), 0) - block.begin()));
    Check((step == HandshakeStep::succeeded) == Contains(text, t.success));
    Check((step == HandshakeStep::sendAnswer) == (!Contains(text, t.success) && Contains(text, t.prompt)));
    Check(ScanHandshakeBlock(text, t) == step);  // nothing after the zero counts
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);

    auto mode = ParseModeReply(bytes);
    if (mode) {
        auto again = MakeModeReply(*mode);
        Check(size == modeReplySize && std::equal(again.begin(), again.end(), data));
    } else if (size == modeReplySize) {
        Check(!(data[0] == 0xAA && data[1] == 0x83 && data[2] == 0x05 && data[3] == 0x00));
    }

    CheckHandshake(bytes, tatHandshake);
    CheckHandshake(bytes, atCmdHandshake);

    std::uint16_t code = 0;
    if (MatchCommandFrame(bytes, code) == FrameMatch::complete) {
        auto frame = MakeCommandFrame(code);
        Check(size >= commandFrameSize && std::equal(frame.begin(), frame.end(), data));
    }
    return 0;
}
