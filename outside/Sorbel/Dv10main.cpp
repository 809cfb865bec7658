// Module "dv10main": the ping that waits for the phone's engine, and the
// reset of the engine's TAT variables.
#include "Engine.h"

namespace sorbel {
namespace {

// A ping never waits longer than this, whatever the caller asks.
constexpr std::int32_t maxPingWaitMs = 60000;

}  // namespace

std::int32_t Dv11_12TransmissionPing(std::int32_t waitMs, std::int32_t token) {
    constexpr const char* self = "dv11_12TransmissionPing";
    if (waitMs < 0 || waitMs > maxPingWaitMs || token < 0 || token > 0xFFFF)
        return EngineError(self, ENGINE_ERR_ARGUMENT, "wait " + std::to_string(waitMs) + ", token " + std::to_string(token));
    Engine& e = TheEngine();
    std::lock_guard lock(e.mutex);
    if (!e.link.isOpen()) return EngineError(self, ENGINE_ERR_NOT_OPEN, "no connection");
    diagframe::Request request;
    request.opcode = diagframe::Opcode::enginePing;
    request.value = std::uint32_t(token);
    const auto reply = e.link.exchange(request, waitMs);
    // Silence and "not ready" are the ordinary answers of a phone still
    // starting its engine; the caller pings again, so they leave no trace.
    if (!reply) return ENGINE_ERR_NO_REPLY;
    if (reply->status == diagframe::Status::notReady) return ENGINE_ERR_NOT_READY;
    if (reply->status != diagframe::Status::ok)
        return EngineError(self, ENGINE_ERR_REFUSED, diagframe::StatusName(reply->status));
    if (reply->value != std::uint32_t(token)) return EngineError(self, ENGINE_ERR_REFUSED, "ping answered with another token");
    return 0;
}

std::int32_t Dv11_13InitTatVar() {
    Engine& e = TheEngine();
    std::lock_guard lock(e.mutex);
    e.identity.clear();
    return 0;
}

}  // namespace sorbel
