// The PC's side: bytes off the line through the frame decoder into the reply
// decoder. Every reply it accepts must encode back to the same payload.
#include "FrameCodec.h"
#include "Messages.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    diagframe::FrameDecoder decoder(diagframe::FrameDecoder::Mode::framesOnly);
    for (std::size_t i = 0; i < size; ++i) {
        if (decoder.push(data[i]) != diagframe::FrameDecoder::Status::frame) continue;
        const auto payload = decoder.payload();
        const auto reply = diagframe::DecodeReply(payload);
        if (!reply) continue;
        if (reply->data.size() > diagframe::radioRecordSize || reply->identity.size() > diagframe::maxIdentity)
            std::abort();
        if (diagframe::EncodeReply(*reply) != std::vector<std::uint8_t>(payload.begin(), payload.end())) std::abort();
    }
    return 0;
}
