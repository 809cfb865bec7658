/*
 * Builds and parses the request and reply payloads carried inside frames. The encoders append the
 * opcode (with replyBit set for replies), the sequence and, for replies, the status, then the
 * fields that opcode needs, with every word little-endian. The decoders read the payload through a
 * bounds-checked Reader. They check each data length against NvRecordSize or GroupRecordSize,
 * against nvWriteParam's explicit length, or against the identity's length byte. DecodeRequest
 * reports the status to answer and the header it read through RequestError, while DecodeReply
 * returns nothing on any mismatch. Both refuse bytes left over after the last expected field.
 */
#include "Messages.h"

#include <algorithm>

namespace diagframe {
namespace {

// Appends v low byte first.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

// Reads fields off the front of a payload; every read is bounds-checked.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool u8(std::uint8_t& v) {
        if (bytes_.size() < 1) return false;
        v = bytes_[0];
        bytes_ = bytes_.subspan(1);
        return true;
    }
    // Reads a 16-bit field into a 32-bit out-parameter, so it can fill Request::value or
    // Reply::value directly.
    bool u16(std::uint32_t& v) {
        if (bytes_.size() < 2) return false;
        v = std::uint32_t(bytes_[0] | bytes_[1] << 8);
        bytes_ = bytes_.subspan(2);
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (bytes_.size() < 4) return false;
        v = std::uint32_t(bytes_[0]) | std::uint32_t(bytes_[1]) << 8 | std::uint32_t(bytes_[2]) << 16 |
            std::uint32_t(bytes_[3]) << 24;
        bytes_ = bytes_.subspan(4);
        return true;
    }
    // Returns the unread bytes without consuming them; the decoders treat them as the trailing
    // data field.
    std::span<const std::uint8_t> rest() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }

private:
    std::span<const std::uint8_t> bytes_;
};

// Casting before the switch lets any byte be tested; a value with no case falls through to false.
bool IsKnownOpcode(std::uint8_t op) {
    switch (Opcode(op)) {
        case Opcode::nvOpen:
        case Opcode::nvClose:
        case Opcode::nvRead:
        case Opcode::nvWrite:
        case Opcode::nvWriteParam:
        case Opcode::engineOpen:
        case Opcode::engineClose:
        case Opcode::enginePing:
        case Opcode::engineRead:
        case Opcode::engineWrite:
            return true;
    }
    return false;
}

// Depends on the Status values running without gaps from ok to notReady.
bool IsKnownStatus(std::uint8_t status) { return status <= std::uint8_t(Status::notReady); }

// Fills *why only when the caller supplied it, and returns nothing so that call sites can return
// its result directly.
std::optional<Request> Refuse(RequestError* why, Status status, std::uint8_t op, std::uint8_t seq) {
    if (why) *why = {status, op, seq};
    return std::nullopt;
}

}  // namespace

const char* StatusName(Status status) {
    switch (status) {
        case Status::ok: return "ok";
        case Status::badFrame: return "garbled frame";
        case Status::badRequest: return "malformed request";
        case Status::unknownRequest: return "unknown request";
        case Status::badRecord: return "unknown record or group";
        case Status::badLength: return "wrong length";
        case Status::badOffset: return "offset not writable";
        case Status::readOnly: return "record is read-only";
        case Status::notInTatMode: return "phone not in TAT mode";
        case Status::noSession: return "no open connection";
        case Status::flashError: return "flash error";
        case Status::refused: return "refused";
        case Status::notReady: return "not ready";
    }
    return "unknown status";
}

// Bytes above notReady are named as unknown rather than cast to Status.
const char* StatusName(std::uint8_t status) {
    return IsKnownStatus(status) ? StatusName(Status(status)) : "unknown status";
}

// The first two sizes equal ftmFlagInfoSize and productionParamSize in the station table.
std::optional<std::size_t> NvRecordSize(std::uint8_t record) {
    switch (NvRecord(record)) {
        case NvRecord::ftmFlagInfo: return 4;
        case NvRecord::productionParam: return 160;
        case NvRecord::btAddrInfo: return btAddrInfoSize;
    }
    return std::nullopt;
}

std::optional<std::size_t> GroupRecordSize(std::uint32_t group) {
    switch (group) {
        case groupImei: return imeiRecordSize;
        case groupAdc: return adcRecordSize;
        case groupRadio: return radioRecordSize;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> EncodeRequest(const Request& r) {
    // Every request starts with its opcode and sequence.
    std::vector<std::uint8_t> out{std::uint8_t(r.opcode), r.sequence};
    switch (r.opcode) {
        case Opcode::nvOpen:
        case Opcode::nvClose:
        case Opcode::engineClose:
            break;
        case Opcode::nvRead:
        case Opcode::engineRead:
            out.push_back(r.item);
            break;
        case Opcode::nvWrite:
        case Opcode::engineWrite:
            // Writes carry no length field; the decoder takes the length from the item's size
            // table.
            out.push_back(r.item);
            out.insert(out.end(), r.data.begin(), r.data.end());
            break;
        case Opcode::nvWriteParam:
            Put32(out, r.offset);
            // The explicit length lets DecodeRequest check that exactly that many data bytes
            // follow.
            Put32(out, std::uint32_t(r.data.size()));
            out.insert(out.end(), r.data.begin(), r.data.end());
            break;
        case Opcode::engineOpen:
            Put32(out, r.value);
            break;
        case Opcode::enginePing:
            // Only the low 16 bits of value go on the line.
            Put16(out, std::uint16_t(r.value));
            break;
    }
    return out;
}

std::vector<std::uint8_t> EncodeReply(const Reply& r) {
    // A badFrameReply opcode is sent unchanged, without replyBit, and always as the bare
    // three-byte header.
    const bool isError = r.opcode == badFrameReply;
    std::vector<std::uint8_t> out{isError ? badFrameReply : std::uint8_t(r.opcode | replyBit), r.sequence,
                                  std::uint8_t(r.status)};
    // Replies that are not ok also stop after the header, so item, data, identity and token go out
    // only with status ok.
    if (isError || r.status != Status::ok) return out;
    switch (Opcode(r.opcode)) {
        case Opcode::nvRead:
        case Opcode::engineRead:
            out.push_back(r.item);
            out.insert(out.end(), r.data.begin(), r.data.end());
            break;
        case Opcode::nvWrite:
        case Opcode::engineWrite:
            out.push_back(r.item);
            break;
        case Opcode::engineOpen: {
            // An identity longer than maxIdentity is cut to 32 bytes. A length byte comes first;
            // for example, a 15-character text gives 0x0F followed by 15 bytes.
            const std::size_t n = std::min(r.identity.size(), maxIdentity);
            out.push_back(std::uint8_t(n));
            out.insert(out.end(), r.identity.begin(), r.identity.begin() + std::ptrdiff_t(n));
            break;
        }
        case Opcode::enginePing:
            Put16(out, std::uint16_t(r.value));
            break;
        case Opcode::nvOpen:
        case Opcode::nvClose:
        case Opcode::nvWriteParam:
        case Opcode::engineClose:
            break;
    }
    return out;
}

std::optional<Request> DecodeRequest(std::span<const std::uint8_t> payload, RequestError* why) {
    Reader in(payload);
    // op starts as badFrameReply, so a payload too short to hold an opcode reports that value in
    // RequestError.
    std::uint8_t op = badFrameReply, seq = 0;
    if (!in.u8(op) || !in.u8(seq)) return Refuse(why, Status::badRequest, op, seq);
    if (!IsKnownOpcode(op)) return Refuse(why, Status::unknownRequest, op, seq);

    Request r;
    r.opcode = Opcode(op);
    r.sequence = seq;
    std::uint32_t length = 0;
    switch (r.opcode) {
        case Opcode::nvOpen:
        case Opcode::nvClose:
        case Opcode::engineClose:
            break;
        case Opcode::nvRead:
        case Opcode::nvWrite:
        case Opcode::engineRead:
        case Opcode::engineWrite: {
            // NV records and engine groups differ only in their size table.
            if (!in.u8(r.item)) return Refuse(why, Status::badRequest, op, seq);
            const bool nv = r.opcode == Opcode::nvRead || r.opcode == Opcode::nvWrite;
            // NvRecordSize and GroupRecordSize return nothing for an unknown item, which is then
            // refused as badRecord.
            const auto size = nv ? NvRecordSize(r.item) : GroupRecordSize(r.item);
            if (!size) return Refuse(why, Status::badRecord, op, seq);
            if (r.opcode == Opcode::nvWrite || r.opcode == Opcode::engineWrite) {
                // Write data must match the record size exactly. For example, an nvWrite of
                // productionParam needs 160 bytes after the item byte.
                if (in.rest().size() != *size) return Refuse(why, Status::badLength, op, seq);
                r.data.assign(in.rest().begin(), in.rest().end());
                // Returns here because the data used up every remaining byte, so no trailing bytes
                // can be left.
                return r;
            }
            break;
        }
        case Opcode::nvWriteParam:
            if (!in.u32(r.offset) || !in.u32(length)) return Refuse(why, Status::badRequest, op, seq);
            // Only checks that exactly length bytes follow; the offset itself is not examined
            // here.
            if (in.rest().size() != length) return Refuse(why, Status::badLength, op, seq);
            r.data.assign(in.rest().begin(), in.rest().end());
            return r;
        case Opcode::engineOpen:
            if (!in.u32(r.value)) return Refuse(why, Status::badRequest, op, seq);
            break;
        case Opcode::enginePing:
            if (!in.u16(r.value)) return Refuse(why, Status::badRequest, op, seq);
            break;
    }
    // Any byte left after the last field makes the request malformed; for example, an nvRead with
    // two item bytes is refused as badRequest.
    if (!in.empty()) return Refuse(why, Status::badRequest, op, seq);
    return r;
}

std::optional<Reply> DecodeReply(std::span<const std::uint8_t> payload) {
    Reader in(payload);
    std::uint8_t op = 0, seq = 0, status = 0;
    // An unknown status byte makes the whole reply unreadable.
    if (!in.u8(op) || !in.u8(seq) || !in.u8(status) || !IsKnownStatus(status)) return std::nullopt;
    Reply r;
    r.sequence = seq;
    r.status = Status(status);
    // Checked before replyBit because 0xFF has its top bit set, and masked it would give no known
    // opcode.
    if (op == badFrameReply) {
        r.opcode = badFrameReply;
        if (!in.empty()) return std::nullopt;
        return r;
    }
    // A reply must have replyBit set and a known opcode beneath it, so a request payload echoed
    // back is refused.
    if (!(op & replyBit) || !IsKnownOpcode(std::uint8_t(op & ~replyBit))) return std::nullopt;
    r.opcode = std::uint8_t(op & ~replyBit);
    // A reply that is not ok must be the bare header, as EncodeReply produces.
    if (r.status != Status::ok) {
        if (!in.empty()) return std::nullopt;
        return r;
    }
    switch (Opcode(r.opcode)) {
        case Opcode::nvRead:
        case Opcode::engineRead: {
            if (!in.u8(r.item)) return std::nullopt;
            // Read replies are sized the same way as write requests: one item byte followed by
            // exactly the record's size.
            const auto size = r.opcode == std::uint8_t(Opcode::nvRead) ? NvRecordSize(r.item) : GroupRecordSize(r.item);
            if (!size || in.rest().size() != *size) return std::nullopt;
            r.data.assign(in.rest().begin(), in.rest().end());
            return r;
        }
        case Opcode::nvWrite:
        case Opcode::engineWrite:
            if (!in.u8(r.item)) return std::nullopt;
            break;
        case Opcode::engineOpen: {
            std::uint8_t n = 0;
            // The length byte must be at most maxIdentity and equal the number of remaining bytes
            // exactly.
            if (!in.u8(n) || n > maxIdentity || in.rest().size() != n) return std::nullopt;
            r.identity.assign(in.rest().begin(), in.rest().end());
            return r;
        }
        case Opcode::enginePing:
            // The token comes back as a 16-bit field, matching the Put16 that EncodeReply writes.
            if (!in.u16(r.value)) return std::nullopt;
            break;
        case Opcode::nvOpen:
        case Opcode::nvClose:
        case Opcode::nvWriteParam:
        case Opcode::engineClose:
            break;
    }
    if (!in.empty()) return std::nullopt;
    return r;
}

}  // namespace diagframe
