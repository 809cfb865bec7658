// Bytes as the client receives them: the first byte picks the call the
// client waits for (or the greeting), the rest is a frame. Whatever decodes
// must encode again to the very same frame.
#include "rapi/RapiProtocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t pick = data[0] % 10;  // 0: greeting, 1 to 9: the ops
    std::span<const std::uint8_t> frame(data + 1, size - 1);
    const auto length = rapi::BodyLength(frame);
    if (!length || frame.size() - rapi::frameHeaderSize < *length) return 0;
    frame = frame.first(rapi::frameHeaderSize + *length);
    const auto body = frame.subspan(rapi::frameHeaderSize);
    if (pick == 0) {
        if (const auto state = rapi::DecodeGreeting(body)) {
            const auto again = rapi::EncodeGreeting(*state);
            if (!std::equal(again.begin(), again.end(), frame.begin(), frame.end())) __builtin_trap();
        }
        return 0;
    }
    const auto op = static_cast<rapi::Op>(pick);
    const auto reply = rapi::DecodeReply(body, op);
    if (!reply) return 0;
    if (reply->op != op) __builtin_trap();
    if (reply->op == rapi::Op::FindFirstFile && reply->ok && reply->find.name.size() > rapi::maxPathUnits)
        __builtin_trap();  // the client copies the name into MAX_PATH units
    std::vector<std::uint8_t> again;
    if (!rapi::EncodeReply(*reply, again) || !std::equal(again.begin(), again.end(), frame.begin(), frame.end()))
        __builtin_trap();
    return 0;
}
