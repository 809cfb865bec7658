#include "NvFrameHandler.h"

#include <ctime>

namespace tavik::sim::nv {
namespace {

// One byte at 115200 baud, 8N1: ten bits.
constexpr std::int64_t byteTimeNs = 10LL * 1'000'000'000LL / 115200;

std::int64_t NowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void NvFrameHandler::restart() {
    decoder_.reset();
    fed_ = 0;
}

DiagHandler::Verdict NvFrameHandler::handle(std::span<const std::uint8_t> pending, DiagSession& session) {
    if (pending[0] != diagframe::frameMarker || fed_ > pending.size()) {
        restart();  // not a frame, or the line's front moved under us
        if (pending[0] != diagframe::frameMarker) return {Kind::notMine, 0};
    }
    if (fed_ == 0) firstByteNs_ = NowNs();

    for (std::size_t i = fed_; i < pending.size(); ++i) {
        switch (decoder_.push(pending[i])) {
            case diagframe::FrameDecoder::Status::pending:
                break;
            case diagframe::FrameDecoder::Status::outside:
                // A stray marker before bytes that are no frame of ours: drop
                // the marker and let the port's other readers have the rest.
                restart();
                return {Kind::consumed, 1};
            case diagframe::FrameDecoder::Status::frame: {
                const std::vector<std::uint8_t> payload(decoder_.payload().begin(), decoder_.payload().end());
                restart();
                // A line cut before the frame's last byte crossed the wire
                // never delivered it: nothing is served, nothing written.
                if (session.faults().limitTo115200 &&
                    !session.waitUntil(firstByteNs_ + std::int64_t(i + 1) * byteTimeNs))
                    return {Kind::consumed, i + 1};
                return finish(i + 1, service_.answer(payload), session);
            }
            case diagframe::FrameDecoder::Status::error: {
                const auto error = decoder_.error();
                restart();
                return finish(i + 1, service_.answerGarbled(error), session);
            }
        }
    }
    fed_ = pending.size();
    // The port drops a byte of a run this long; start over on what remains.
    if (pending.size() >= DiagDispatcher::maxPending) restart();
    return {Kind::needMore, 0};
}

DiagHandler::Verdict NvFrameHandler::finish(std::size_t used, const NvAnswer& answer, DiagSession& session) {
    if (!answer.reply.empty()) {
        const auto frame = diagframe::EncodeFrame(answer.reply);
        std::span<const std::uint8_t> out(frame);
        if (answer.cut) out = out.first(frame.size() / 2);
        session.send(out);
    }
    return {Kind::consumed, used};
}

}  // namespace tavik::sim::nv
