// The NV and engine frames on the phone's diagnostic line. Plugged into the
// diagnostic port after the command frames: it claims the bytes from a 0x7E
// marker to the end of that frame, leaves everything else to the port, and
// answers each frame through the NV service. A garbled frame is answered
// with an error frame. With the port's 115200-baud knob set, a request is
// only acted on once its bytes could have crossed the line.
#pragma once

#include "DiagHandler.h"
#include "FrameCodec.h"
#include "NvService.h"

#include <cstdint>
#include <memory>

namespace tavik::sim::nv {

class NvFrameHandler final : public DiagHandler {
public:
    explicit NvFrameHandler(NvService& service) : service_(service) {}

    Verdict handle(std::span<const std::uint8_t> pending, DiagSession& session) override;

private:
    Verdict finish(std::size_t used, const NvAnswer& answer, DiagSession& session);
    void restart();

    NvService& service_;
    diagframe::FrameDecoder decoder_{diagframe::FrameDecoder::Mode::sharedLine};
    std::size_t fed_ = 0;            // bytes of the waiting frame already decoded
    std::int64_t firstByteNs_ = 0;   // when the waiting frame's first bytes came
};

// The service's view of the phone's TAT mode, as the diagnostic port keeps it.
inline NvService::TatMode TatModeOf(const DiagHost& host) {
    return [&host] { return host.linkMode() == DiagLinkMode::tat; };
}

}  // namespace tavik::sim::nv
