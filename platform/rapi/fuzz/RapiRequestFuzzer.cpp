// Bytes as the phone's server receives them: frames cut by their length
// prefix, each body decoded as a request. Whatever decodes must encode again
// to the very same frame.
#include "rapi/RapiProtocol.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> stream(data, size);
    std::vector<std::uint8_t> again;
    while (stream.size() >= rapi::frameHeaderSize) {
        const auto length = rapi::BodyLength(stream);
        if (!length || stream.size() - rapi::frameHeaderSize < *length) break;  // the server drops the client
        const auto frame = stream.first(rapi::frameHeaderSize + *length);
        stream = stream.subspan(frame.size());
        const auto request = rapi::DecodeRequest(frame.subspan(rapi::frameHeaderSize));
        if (!request) break;
        if (!rapi::EncodeRequest(*request, again) || !std::equal(again.begin(), again.end(), frame.begin(), frame.end()))
            __builtin_trap();
    }
    return 0;
}
