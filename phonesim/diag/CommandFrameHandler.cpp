/*
 * Answers the four-byte command frames on the diagnostic line: the handshake, the mode query and
 * the restart. A handshake frame sends the TAT prompt and sets awaitingAnswer_, and this state
 * lasts across calls. While it is set, a single TAT or AT answer byte at the front of the line
 * goes to handshakeAnswer. That function sets the link mode and sends the success token, unless a
 * fault knob refuses it. Every reply goes out through the session, so the session's faults and
 * pacing also apply.
 */
#include "CommandFrameHandler.h"

#include "DiagProtocol.h"

#include <string>

namespace tavik::sim {
namespace {

// The characters are viewed as bytes in place; the span lasts only for the send call.
void Send(DiagSession& s, std::string_view text) {
    s.send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

DiagHandler::Verdict CommandFrameHandler::handle(std::span<const std::uint8_t> pending,
                                                 DiagSession& session) {
    // The dispatcher never passes an empty span, so reading pending[0] is in range; the answer
    // takes exactly one byte.
    if (awaitingAnswer_ &&
        (pending[0] == benchory::tatHandshake.answer || pending[0] == benchory::atCmdHandshake.answer)) {
        handshakeAnswer(pending[0], session);
        return {Kind::consumed, 1};
    }
    std::uint16_t code = 0;
    // notAFrame leaves the bytes to the next handler; incomplete makes the dispatcher wait for
    // more.
    switch (benchory::MatchCommandFrame(pending, code)) {
    case benchory::FrameMatch::notAFrame:
        return {Kind::notMine, 0};
    case benchory::FrameMatch::incomplete:
        return {Kind::needMore, 0};
    case benchory::FrameMatch::complete:
        break;
    }
    // Any complete frame ends the wait, so an answer byte counts only right after the prompt.
    awaitingAnswer_ = false;
    switch (code) {
    case benchory::commandHandshake:
        session.host().log("diag: handshake requested");
        awaitingAnswer_ = true;
        Send(session, benchory::tatHandshake.prompt);
        break;
    case benchory::commandModeQuery: {
        auto faults = session.faults();
        // The modeByte fault knob, when set, replaces the calibration mode in the reply.
        auto reply = benchory::MakeModeReply(faults.modeByte.value_or(benchory::calibrationMode));
        session.send(reply);
        break;
    }
    case benchory::commandRestart:
        session.host().log("diag: restart requested");
        session.host().requestRestart();
        break;
    default:
        // An unknown code still uses up its whole frame, so the line stays aligned.
        session.host().log("diag: ignored command code " + std::to_string(code));
        break;
    }
    return {Kind::consumed, benchory::commandFrameSize};
}

void CommandFrameHandler::handshakeAnswer(std::uint8_t answer, DiagSession& session) {
    // Cleared before the refusal checks, so a refused answer also ends the wait and a repeated
    // answer byte is read as the start of a frame.
    awaitingAnswer_ = false;
    auto faults = session.faults();
    if (answer == benchory::tatHandshake.answer) {
        // A refusal only logs: the link mode stays as it was and no token goes out.
        if (faults.refuseTat) {
            session.host().log("diag: TAT mode refused (fault knob)");
            return;
        }
        session.host().setLinkMode(DiagLinkMode::tat);
        session.host().log("diag: TAT mode");
        Send(session, benchory::tatHandshake.success);
    } else {
        if (faults.refuseAt) {
            session.host().log("diag: AT command mode refused (fault knob)");
            return;
        }
        session.host().setLinkMode(DiagLinkMode::atCommand);
        session.host().log("diag: AT command mode");
        Send(session, benchory::atCmdHandshake.success);
    }
}

}  // namespace tavik::sim
