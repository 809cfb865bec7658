// Control requests come from any local client and device program: the
// parser must refuse or accept any bytes without harm, and a reply parser
// must survive whatever a dying emulator leaves on the socket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ControlProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (const auto request = tavik::sim::ParseRequest(text, &error)) {
        // Whatever was accepted is well-formed: no line breaks in arguments.
        for (const auto& arg : request->args) {
            if (arg.empty() || arg.find_first_of("\r\n") != std::string::npos) __builtin_trap();
        }
    } else if (error.empty()) {
        __builtin_trap();  // a refusal always says why
    }
    const auto reply = tavik::sim::ParseReply(text);
    tavik::sim::ParseKeyValues(reply.lines);
    return 0;
}
