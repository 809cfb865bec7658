// The phone's diagnostic line carries several kinds of traffic (command frames
// today, framed NV and engine traffic later). Each kind is a handler that
// looks at the bytes waiting at the front of the line and claims them or not.
#pragma once

#include "DiagHost.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tavik::sim {

// What a handler may do while it handles bytes.
class DiagSession {
public:
    virtual ~DiagSession() = default;
    virtual void send(std::span<const std::uint8_t> bytes) = 0;
    virtual DiagHost& host() = 0;
    virtual DiagFaults faults() const = 0;
    // Waits until the monotonic clock reads dueNs (the wire time of a paced
    // line). False when the line was cut meanwhile: a cable pulled mid-frame
    // ends the frame there, so the caller drops what it was doing.
    virtual bool waitUntil(std::int64_t dueNs);
};

class DiagHandler {
public:
    enum class Kind { notMine, needMore, consumed };
    struct Verdict {
        Kind kind = Kind::notMine;
        std::size_t used = 0;  // bytes taken from the front, with consumed
    };
    virtual ~DiagHandler() = default;
    // pending is never empty.
    virtual Verdict handle(std::span<const std::uint8_t> pending, DiagSession& session) = 0;
};

// Hands the waiting bytes to the handlers in order; bytes that no handler
// wants are dropped one at a time, so the line resynchronises by itself.
class DiagDispatcher {
public:
    static constexpr std::size_t maxPending = 64 * 1024;

    void addHandler(std::unique_ptr<DiagHandler> handler);

    // Appends the bytes and handles what can be handled; returns how many
    // bytes were dropped as nobody's.
    std::size_t feed(std::span<const std::uint8_t> bytes, DiagSession& session);

    std::size_t pendingSize() const { return pending_.size(); }
    // Forgets bytes still waiting: a new line starts with none.
    void clear() { pending_.clear(); }

private:
    std::vector<std::unique_ptr<DiagHandler>> handlers_;
    std::vector<std::uint8_t> pending_;
};

}  // namespace tavik::sim
