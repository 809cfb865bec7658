/*
 * Decodes one request payload and dispatches it by opcode to a handler. Each handler checks the NV
 * or engine connection state and reads or writes a record place through NvFlash. Every outcome,
 * failures included, becomes an encoded reply, and each refusal is logged through refuse. The
 * connection flags and counters (nvOpen_, nvTransfers_, engineOpen_, pings_) carry over from one
 * request to the next. The fault knobs are copied once per request under the mutex, so a request
 * sees one consistent set even while setFaults runs on another thread.
 */
#include "NvService.h"

#include "NvLayout.h"

#include <cstdio>

namespace tavik::sim::nv {
namespace {

using diagframe::Opcode;
using diagframe::Status;

// Used only for log text. An unknown id appears as its number.
std::string RecordName(std::uint8_t record) {
    switch (diagframe::NvRecord(record)) {
        case diagframe::NvRecord::ftmFlagInfo: return "FTMFlagInfo";
        case diagframe::NvRecord::productionParam: return "ProductionParam";
        case diagframe::NvRecord::btAddrInfo: return "BTAddrInfo";
    }
    return "record " + std::to_string(record);
}

std::string GroupName(std::uint32_t group) {
    switch (group) {
        case diagframe::groupImei: return "IMEI group";
        case diagframe::groupAdc: return "ADC group";
        case diagframe::groupRadio: return "Radio group";
    }
    return "group " + std::to_string(group);
}

// These are the opcodes that the dropLine knob cuts off. Open, close and ping requests are still
// answered normally.
bool IsTransfer(Opcode op) {
    return op == Opcode::nvRead || op == Opcode::nvWrite || op == Opcode::nvWriteParam || op == Opcode::engineRead ||
           op == Opcode::engineWrite;
}

}  // namespace

NvService::NvService(NvFlash& flash, TatMode inTatMode, Log log)
    : flash_(flash), inTatMode_(std::move(inTatMode)), log_(std::move(log)) {}

void NvService::setFaults(const NvFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

NvFaults NvService::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

// Only the opcode and sequence are copied into the reply. item, data and the other reply fields
// keep their defaults.
NvService::Reply NvService::acknowledge(const Request& r) {
    Reply reply;
    reply.opcode = std::uint8_t(r.opcode);
    reply.sequence = r.sequence;
    return reply;
}

// The reply data is sized to the record before the read, so the read fills exactly one record. On
// a flash error the whole reply is replaced by a refusal, which carries no item or data.
NvService::Reply NvService::readPlace(const Request& r, const RecordPlace& place, const std::string& what) {
    Reply reply = acknowledge(r);
    reply.item = r.item;
    reply.data.resize(place.size);
    std::string error;
    if (!flash_.read(place.offset, reply.data, &error)) return refuse(r, Status::flashError, what + ": " + error);
    return reply;
}

// Writes r.data as it stands. The length checks belong to the callers, nvWrite and engineWrite.
// The log line is written only after a successful write.
NvService::Reply NvService::writePlace(const Request& r, const RecordPlace& place, const std::string& what) {
    std::string error;
    if (!flash_.write(place.offset, r.data, &error)) return refuse(r, Status::flashError, what + ": " + error);
    log_("nv: " + what);
    Reply reply = acknowledge(r);
    reply.item = r.item;
    return reply;
}

NvService::Reply NvService::refuse(const Request& r, Status status, const std::string& why) {
    log_("nv: " + why + ": " + diagframe::StatusName(status));
    Reply reply = acknowledge(r);
    reply.status = status;
    return reply;
}

// Without a decoded request there is no opcode or sequence to echo. The reply carries only the
// badFrame status and is never cut.
NvAnswer NvService::answerGarbled(diagframe::FrameError error) {
    log_(std::string("nv: garbled frame: ") + diagframe::FrameErrorName(error));
    Reply reply;
    reply.status = Status::badFrame;
    return {diagframe::EncodeReply(reply), false};
}

NvAnswer NvService::answer(std::span<const std::uint8_t> payload) {
    diagframe::RequestError why;
    const auto request = diagframe::DecodeRequest(payload, &why);
    if (!request) {
        log_(std::string("nv: request refused: ") + diagframe::StatusName(why.status));
        Reply reply;
        reply.status = why.status;
        // A request without a known opcode and sequence number is answered
        // like a garbled frame.
        if (why.status != Status::unknownRequest && payload.size() >= 2) {
            reply.opcode = why.opcode;
            reply.sequence = why.sequence;
        }
        return {diagframe::EncodeReply(reply), false};
    }
    const Request& r = *request;
    const NvFaults f = faults();
    // Under dropLine, a read is still served, so it counts as an NV transfer and can be refused.
    // Its encoded reply is marked cut, so only half of it is sent. A write is neither performed
    // nor answered: its empty reply sends nothing.
    if (f.dropLine && IsTransfer(r.opcode)) {
        log_("nv: line dropped in the middle of a transfer");
        if (r.opcode == Opcode::nvRead || r.opcode == Opcode::engineRead) {
            Reply reply = r.opcode == Opcode::nvRead ? nvRead(r, f) : engineRead(r);
            return {diagframe::EncodeReply(reply), true};
        }
        return {{}, true};  // the write never arrived whole
    }
    Reply reply;
    switch (r.opcode) {
        case Opcode::nvOpen: reply = nvOpen(r); break;
        case Opcode::nvClose: reply = nvClose(r); break;
        case Opcode::nvRead: reply = nvRead(r, f); break;
        case Opcode::nvWrite: reply = nvWrite(r, f); break;
        case Opcode::nvWriteParam: reply = nvWriteParam(r, f); break;
        case Opcode::engineOpen: reply = engineOpen(r); break;
        case Opcode::engineClose: reply = engineClose(r, f); break;
        case Opcode::enginePing: reply = enginePing(r, f); break;
        case Opcode::engineRead: reply = engineRead(r); break;
        case Opcode::engineWrite: reply = engineWrite(r); break;
    }
    return {diagframe::EncodeReply(reply), false};
}

NvService::Reply NvService::nvOpen(const Request& r) {
    // A refused open also closes any NV connection that was already open.
    if (faults().failNvLink) {
        nvOpen_ = false;
        return refuse(r, Status::refused, "NV connection");
    }
    nvOpen_ = true;
    // Resetting the count here makes failNvTransfer count within each connection.
    nvTransfers_ = 0;
    log_("nv: NV connection open");
    return acknowledge(r);
}

NvService::Reply NvService::nvClose(const Request& r) {
    if (!nvOpen_) return refuse(r, Status::noSession, "NV close");
    nvOpen_ = false;
    log_("nv: NV connection closed");
    return acknowledge(r);
}

// Every transfer that passes the session check is counted, including ones refused later for a bad
// record or a bad length. With failNvTransfer set to 2, the first transfer succeeds, the second
// fails with flashError, and the third succeeds again.
bool NvService::nvTransferFails(const NvFaults& f) {
    ++nvTransfers_;
    return f.failNvTransfer > 0 && nvTransfers_ == f.failNvTransfer;
}

NvService::Reply NvService::nvRead(const Request& r, const NvFaults& f) {
    const std::string what = "read of " + RecordName(r.item);
    // The session check comes before the count, so requests made without a connection do not use
    // up the fault's count.
    if (!nvOpen_) return refuse(r, Status::noSession, what);
    if (nvTransferFails(f)) return refuse(r, Status::flashError, what + " (fault)");
    const auto place = NvRecordPlace(r.item);
    if (!place) return refuse(r, Status::badRecord, what);
    return readPlace(r, *place, what);
}

NvService::Reply NvService::nvWrite(const Request& r, const NvFaults& f) {
    const std::string what = "write of " + RecordName(r.item);
    if (!nvOpen_) return refuse(r, Status::noSession, what);
    if (nvTransferFails(f)) return refuse(r, Status::flashError, what + " (fault)");
    const auto place = NvRecordPlace(r.item);
    if (!place) return refuse(r, Status::badRecord, what);
    // The data length must equal the record size exactly. The read-only knob is checked only after
    // the length passes.
    if (r.data.size() != place->size) return refuse(r, Status::badLength, what);
    if (f.readOnlyRecord == r.item) return refuse(r, Status::readOnly, what);
    return writePlace(r, *place, what);
}

NvService::Reply NvService::nvWriteParam(const Request& r, const NvFaults& f) {
    char where[64];
    // The buffer holds 64 characters; snprintf truncates any longer text.
    std::snprintf(where, sizeof where, "raw write of %zu bytes at 0x%X", r.data.size(), unsigned(r.offset));
    if (!nvOpen_) return refuse(r, Status::noSession, where);
    if (nvTransferFails(f)) return refuse(r, Status::flashError, std::string(where) + " (fault)");
    // Only the download-mode flag may be written by offset; every other place
    // has its own record, whose size the phone checks.
    if (r.offset != diagframe::nvParamOffset || r.data.size() != diagframe::nvParamLength)
        return refuse(r, Status::badOffset, where);
    // The read-only knob reuses the record-id slot, with downloadFlagRecord standing for this
    // offset.
    if (f.readOnlyRecord == downloadFlagRecord) return refuse(r, Status::readOnly, where);
    std::string error;
    // This path writes to flash directly rather than through writePlace, so its reply carries no
    // item.
    if (!flash_.write(r.offset, r.data, &error)) return refuse(r, Status::flashError, std::string(where) + ": " + error);
    log_(std::string("nv: ") + where);
    return acknowledge(r);
}

// TAT mode is checked first. Outside TAT mode even an open connection is answered notInTatMode.
// Only engineOpen is exempt from the session check.
std::optional<Status> NvService::engineGate(const Request& r) {
    if (!inTatMode_()) return Status::notInTatMode;
    if (r.opcode != Opcode::engineOpen && !engineOpen_) return Status::noSession;
    return std::nullopt;
}

// A refused open clears engineOpen_. A successful one resets pings_, so answerPingAfter counts
// within each connection.
NvService::Reply NvService::engineOpen(const Request& r) {
    if (const auto refused = engineGate(r)) {
        engineOpen_ = false;
        return refuse(r, *refused, "engine connection");
    }
    engineOpen_ = true;
    pings_ = 0;
    log_("nv: engine connection open");
    Reply reply = acknowledge(r);
    std::vector<std::uint8_t> imei(diagframe::imeiRecordSize);
    std::string error;
    // The identity only labels backups; a phone without one still connects.
    if (flash_.read(GroupPlace(diagframe::groupImei)->offset, imei, &error)) reply.identity = IdentityOf(imei);
    return reply;
}

NvService::Reply NvService::engineClose(const Request& r, const NvFaults& f) {
    if (!engineOpen_) return refuse(r, Status::noSession, "engine close");
    // The connection is closed before the fault is checked, so a close answered with a failure
    // still ends the connection. Close does not go through engineGate and needs no TAT mode.
    engineOpen_ = false;
    if (f.failEngineClose) return refuse(r, Status::refused, "engine close (fault)");
    log_("nv: engine connection closed");
    return acknowledge(r);
}

NvService::Reply NvService::enginePing(const Request& r, const NvFaults& f) {
    if (const auto refused = engineGate(r)) return refuse(r, *refused, "engine ping");
    // With answerPingAfter set to 2, pings 1 and 2 answer notReady and ping 3 is echoed.
    if (++pings_ <= f.answerPingAfter) return refuse(r, Status::notReady, "engine ping " + std::to_string(pings_));
    log_("nv: engine ping " + std::to_string(pings_) + " answered");
    Reply reply = acknowledge(r);
    reply.value = r.value;
    return reply;
}

// No length check is needed here, because readPlace sizes the reply from the place.
NvService::Reply NvService::engineRead(const Request& r) {
    const std::string what = "engine read of the " + GroupName(r.item);
    if (const auto refused = engineGate(r)) return refuse(r, *refused, what);
    const auto place = GroupPlace(r.item);
    if (!place) return refuse(r, Status::badRecord, what);
    return readPlace(r, *place, what);
}

NvService::Reply NvService::engineWrite(const Request& r) {
    const std::string what = "engine write of the " + GroupName(r.item);
    if (const auto refused = engineGate(r)) return refuse(r, *refused, what);
    const auto place = GroupPlace(r.item);
    if (!place) return refuse(r, Status::badRecord, what);
    if (r.data.size() != place->size) return refuse(r, Status::badLength, what);
    // The check digit is put into a copy, so the caller's request stays unchanged. A record whose
    // digits are not all decimal is written as it came.
    if (r.item == diagframe::groupImei) {
        // The phone keeps its IMEI valid: the PC packs only 14 digits, the
        // 15th is the check digit the phone works out from them.
        Request checked = r;
        WithImeiCheckDigit(checked.data);
        return writePlace(checked, *place, what);
    }
    return writePlace(r, *place, what);
}

}  // namespace tavik::sim::nv
