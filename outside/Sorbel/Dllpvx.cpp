// Module "dllpvx": the engine connection on the phone's diagnostic port.
#include "Engine.h"

#include "DeviceMap.h"

#include <cstring>

namespace sorbel {
namespace {

constexpr int replyTimeoutMs = 2000;
// Only this channel is accepted; any other fails before the port is touched.
constexpr std::int32_t diagnosticChannel = 1;

}  // namespace

std::int32_t PVX3_6OpenComPort(EnginePortRecord port, std::int32_t channel) {
    constexpr const char* self = "PVX3_6OpenComPort";
    if (channel != diagnosticChannel)
        return EngineError(self, ENGINE_ERR_ARGUMENT, "channel " + std::to_string(channel) + " is not the diagnostic port");
    // The name field need not end in a NUL, so strnlen keeps the read inside the field.
    const std::string name(port.name, ::strnlen(port.name, sizeof port.name));
    Engine& e = TheEngine();
    std::lock_guard lock(e.mutex);
    e.link.close();  // a connection that was never closed must not keep the port
    // The identity is cleared before the open, so a failed open leaves no identity from an earlier
    // connection.
    e.identity.clear();
    if (!e.link.open(benchory::devicemap::DeviceMapRoot(), name))
        return EngineError(self, ENGINE_ERR_PORT, e.link.lastError());
    diagframe::Request request;
    request.opcode = diagframe::Opcode::engineOpen;
    request.value = std::uint32_t(channel);
    const auto reply = e.link.exchange(request, replyTimeoutMs);
    // Silence and refusal give different codes. Either way the link is closed, so later calls find
    // no connection.
    if (!reply || reply->status != diagframe::Status::ok) {
        const std::string why = reply ? diagframe::StatusName(reply->status) : e.link.lastError();
        e.link.close();
        return EngineError(self, reply ? ENGINE_ERR_REFUSED : ENGINE_ERR_NO_REPLY, name + ": " + why);
    }
    // The identity from the reply is kept for naming backups in dva1_13WriteFileParameters.
    e.identity = reply->identity;
    return 0;
}

std::int32_t PVX3_1Close() {
    Engine& e = TheEngine();
    std::lock_guard lock(e.mutex);
    // Also called after a failed open, where there is nothing to end.
    if (!e.link.isOpen()) return ENGINE_ERR_NOT_OPEN;
    diagframe::Request request;
    request.opcode = diagframe::Opcode::engineClose;
    // The link is closed whatever the reply. The reason is taken before close, and the error code
    // then tells silence from refusal.
    const auto reply = e.link.exchange(request, replyTimeoutMs);
    const std::string why = reply ? diagframe::StatusName(reply->status) : e.link.lastError();
    e.link.close();
    if (!reply) return EngineError("PVX3_1Close", ENGINE_ERR_NO_REPLY, why);
    if (reply->status != diagframe::Status::ok) return EngineError("PVX3_1Close", ENGINE_ERR_REFUSED, why);
    return 0;
}

}  // namespace sorbel
