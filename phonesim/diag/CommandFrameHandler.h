// The four-byte command frames: the mode query, the restart and the
// handshake that switches the phone into TAT or AT command mode.
#pragma once

#include "DiagHandler.h"

namespace tavik::sim {

class CommandFrameHandler final : public DiagHandler {
public:
    Verdict handle(std::span<const std::uint8_t> pending, DiagSession& session) override;

private:
    void handshakeAnswer(std::uint8_t answer, DiagSession& session);

    bool awaitingAnswer_ = false;  // the prompt went out; the PC picks the mode
};

}  // namespace tavik::sim
