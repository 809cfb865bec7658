// The phone's side: bytes off the shared line through the frame decoder into
// the request decoder. Every request it accepts must encode back to the same
// payload, and no length it read may reach past the input.
#include "FrameCodec.h"
#include "Messages.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    diagframe::FrameDecoder decoder(diagframe::FrameDecoder::Mode::sharedLine);
    std::size_t outside = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const auto status = decoder.push(data[i]);
        if (status == diagframe::FrameDecoder::Status::outside) outside += decoder.outsideBytes().size();
        if (status != diagframe::FrameDecoder::Status::frame) continue;
        const auto payload = decoder.payload();
        if (payload.size() > diagframe::maxPayload) std::abort();
        const auto request = diagframe::DecodeRequest(payload);
        if (request && diagframe::EncodeRequest(*request) != std::vector<std::uint8_t>(payload.begin(), payload.end()))
            std::abort();
    }
    if (outside > size) std::abort();
    return 0;
}
