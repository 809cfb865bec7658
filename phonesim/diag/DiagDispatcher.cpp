/*
 * Holds the default wait of a session and the dispatcher's feed loop. feed appends the new bytes
 * to pending_ and offers the unhandled front to each handler in the order they were added. The
 * front moves forward by the bytes a handler consumes, or by one dropped byte. The loop stops when
 * a handler needs more. Handled bytes are erased in one step at the end.
 */
#include "DiagHandler.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace tavik::sim {

bool DiagSession::waitUntil(std::int64_t dueNs) {
    // 1'500'000'000 ns becomes one second and 500'000'000 ns.
    const timespec due{time_t(dueNs / 1'000'000'000), long(dueNs % 1'000'000'000)};
    // Sleeps again after a signal; this base version always returns true and never sees a cut
    // line.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    return true;
}

void DiagDispatcher::addHandler(std::unique_ptr<DiagHandler> handler) {
    handlers_.push_back(std::move(handler));
}

std::size_t DiagDispatcher::feed(std::span<const std::uint8_t> bytes, DiagSession& session) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::size_t dropped = 0;
    std::size_t front = 0;
    while (front < pending_.size()) {
        std::span<const std::uint8_t> rest(pending_.data() + front, pending_.size() - front);
        DiagHandler::Verdict verdict;
        // The first handler whose verdict is not notMine decides; if every handler says notMine,
        // the verdict stays notMine.
        for (auto& h : handlers_) {
            verdict = h->handle(rest, session);
            if (verdict.kind != DiagHandler::Kind::notMine) break;
        }
        // A consumed verdict that uses zero bytes falls through to the drop below, so each pass
        // moves the front forward; used is clamped to what is there.
        if (verdict.kind == DiagHandler::Kind::consumed && verdict.used > 0) {
            front += std::min(verdict.used, rest.size());
        } else if (verdict.kind == DiagHandler::Kind::needMore && rest.size() < maxPending) {
            break;
        } else {
            // Nobody's byte, or a handler that would wait for ever.
            ++front;
            ++dropped;
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(front));
    return dropped;
}

}  // namespace tavik::sim
