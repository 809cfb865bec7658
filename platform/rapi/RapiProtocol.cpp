/*
 * Turns remote-API requests, replies and the connection greeting into length-prefixed
 * little-endian frames and back. The encoders build each frame through Writer, which reserves a
 * four-byte length slot, appends fields in order and fills the slot in finish() once the body size
 * is known to be within maxBodySize. The decoders run a Reader over a body already cut out with
 * BodyLength. A short read or a broken limit poisons the Reader, later reads yield zeroes, and the
 * decoder refuses the message unless every byte was consumed cleanly. Each decoder repeats the
 * limits its encoder checks.
 */
#include "rapi/RapiProtocol.h"

#include <array>
#include <cstring>
#include <type_traits>

namespace rapi {
namespace {

// Set on the op byte of every reply, so a reply to ReadFile (5) starts with 0x85. DecodeReply
// demands exactly that value for the op it expects.
constexpr std::uint8_t replyFlag = 0x80;
// Outside the Op range 1 to 9 and below replyFlag, so DecodeRequest refuses a greeting body as an
// unknown op.
constexpr std::uint8_t greetingKind = 0x7F;
// Written after the kind byte of every greeting and compared one by one by DecodeGreeting.
constexpr std::array<std::uint8_t, 4> greetingMagic{'T', 'V', 'R', 'P'};

// The largest message without file data must leave room for a full chunk.
static_assert(1 + 2 + 2 * maxPathUnits + 2 + 2 * maxCommandLineUnits < maxBodySize - maxDataChunk);

// Appends little-endian fields to a caller-owned vector and frames them. The vector is cleared on
// construction, so one Writer builds one frame.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {
        out_.clear();
        out_.resize(frameHeaderSize);  // length, filled in by finish()
    }
    void u8(std::uint8_t v) { out_.push_back(v); }
    // Low byte first: 0x1234 is written as 0x34, 0x12. u32 and u64 extend the same order to 4 and
    // 8 bytes.
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v));
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // A text is its unit count as a u16 followed by each UTF-16 unit. Every caller first checks
    // the length against maxPathUnits or maxCommandLineUnits, so the cast keeps the count.
    void text(const std::u16string& s) {
        u16(static_cast<std::uint16_t>(s.size()));
        for (char16_t c : s) u16(static_cast<std::uint16_t>(c));
    }
    // A blob is a u32 byte count followed by the raw bytes. Callers cap it at maxDataChunk first.
    void blob(std::span<const std::uint8_t> data) {
        u32(static_cast<std::uint32_t>(data.size()));
        out_.insert(out_.end(), data.begin(), data.end());
    }
    // Writes the body size into the reserved slot, low byte first. An empty or oversized body
    // clears out and reports failure, so no frame leaves with a length that BodyLength would
    // refuse.
    bool finish() {
        const std::size_t body = out_.size() - frameHeaderSize;
        if (body == 0 || body > maxBodySize) {
            out_.clear();
            return false;
        }
        for (std::size_t i = 0; i < 4; ++i) out_[i] = static_cast<std::uint8_t>(body >> (8 * i));
        return true;
    }

private:
    std::vector<std::uint8_t>& out_;
};

// Reads fields from a body; any read past the end poisons it for good.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
    bool ok() const { return ok_; }
    // True only when no read failed and every byte was consumed. The decoders use it as their last
    // check, which also rejects trailing bytes.
    bool done() const { return ok_ && pos_ == in_.size(); }

    // The narrowing casts are exact because take(n) assembles only n bytes.
    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t u64() { return take(8); }

    // A text of minUnits to maxUnits UTF-16 units, none of them NUL.
    std::u16string text(std::size_t minUnits, std::size_t maxUnits) {
        const std::size_t n = u16();
        // pos_ never passes in_.size(), so the subtraction cannot wrap. A count of 100 units needs
        // 200 bytes, so with 150 bytes left the read fails here instead of running past the span.
        if (!ok_ || n < minUnits || n > maxUnits || in_.size() - pos_ < 2 * n) return fail<std::u16string>();
        std::u16string s(n, u'\0');
        for (std::size_t i = 0; i < n; ++i) {
            s[i] = static_cast<char16_t>(in_[pos_] | (in_[pos_ + 1] << 8));
            pos_ += 2;
            // A NUL unit anywhere fails the whole text, matching ValidText on the encoding side.
            if (s[i] == u'\0') return fail<std::u16string>();
        }
        return s;
    }

    std::vector<std::uint8_t> blob(std::size_t maxBytes) {
        const std::size_t n = u32();
        // Same bounds pattern as text: the count is checked against the limit and against the
        // bytes left before anything is copied.
        if (!ok_ || n > maxBytes || in_.size() - pos_ < n) return fail<std::vector<std::uint8_t>>();
        std::vector<std::uint8_t> data(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                       in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return data;
    }

    // Folds a rule about a value into the same poisoned flag, so one done() test covers both
    // malformed bytes and broken rules.
    void require(bool condition) {
        if (!condition) ok_ = false;
    }

private:
    // On a short body it returns 0 and poisons the reader, so decoders can keep reading without
    // checking each field.
    std::uint64_t take(std::size_t n) {
        if (!ok_ || in_.size() - pos_ < n) return fail<std::uint64_t>();
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }
    template <typename T>
    T fail() {
        ok_ = false;
        return T{};
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Encoder-side counterpart of Reader::text's checks: length within bounds and no NUL unit.
bool ValidText(const std::u16string& s, std::size_t minUnits, std::size_t maxUnits) {
    return s.size() >= minUnits && s.size() <= maxUnits && s.find(u'\0') == std::u16string::npos;
}

// Accepts 1 through 9, which relies on the Op values running without gaps from FindFirstFile to
// CreateProcess.
bool ValidOp(std::uint8_t op) {
    return op >= static_cast<std::uint8_t>(Op::FindFirstFile) &&
           op <= static_cast<std::uint8_t>(Op::CreateProcess);
}

}  // namespace

// Index 0 (FindFirstFileRequest) gives 1 and index 8 (CreateProcessRequest) gives 9, so the
// alternatives of Request must stay in the same order as Op.
Op OpOf(const Request& request) {
    return static_cast<Op>(request.index() + 1);
}

// Reads the first four bytes low byte first: 10 00 01 00 gives 0x10010 = 65552, which is within
// maxBodySize. Any bytes past the fourth are ignored.
std::optional<std::size_t> BodyLength(std::span<const std::uint8_t> header) {
    if (header.size() < frameHeaderSize) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(header[0]) | (static_cast<std::size_t>(header[1]) << 8) |
                          (static_cast<std::size_t>(header[2]) << 16) |
                          (static_cast<std::size_t>(header[3]) << 24);
    if (n == 0 || n > maxBodySize) return std::nullopt;
    return n;
}

// Writes the op byte, then the fields of the held alternative in the order DecodeRequest reads
// them. A failed limit check returns false before that alternative's fields are written, and out
// is cleared.
bool EncodeRequest(const Request& request, std::vector<std::uint8_t>& out) {
    Writer w(out);
    w.u8(static_cast<std::uint8_t>(OpOf(request)));
    const bool valid = std::visit(
        [&w](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, FindFirstFileRequest> || std::is_same_v<T, GetFileAttributesRequest> ||
                          std::is_same_v<T, DeleteFileRequest>) {
                if (!ValidText(r.path, 0, maxPathUnits)) return false;
                w.text(r.path);
            } else if constexpr (std::is_same_v<T, CreateFileRequest>) {
                if (!ValidText(r.path, 0, maxPathUnits)) return false;
                w.text(r.path);
                w.u32(r.access);
                w.u32(r.share);
                w.u32(r.creation);
                w.u32(r.flagsAndAttributes);
            } else if constexpr (std::is_same_v<T, ReadFileRequest>) {
                // count is only the size asked for, so the cap applies to the number itself and
                // not to any bytes carried.
                if (r.count > maxDataChunk) return false;
                w.u32(r.handle);
                w.u32(r.count);
            } else if constexpr (std::is_same_v<T, WriteFileRequest>) {
                if (r.data.size() > maxDataChunk) return false;
                w.u32(r.handle);
                w.blob(r.data);
            } else if constexpr (std::is_same_v<T, CreateProcessRequest>) {
                if (!ValidText(r.application, 0, maxPathUnits) ||
                    !ValidText(r.commandLine, 0, maxCommandLineUnits))
                    return false;
                w.text(r.application);
                w.text(r.commandLine);
            } else {  // FindClose, CloseHandle
                w.u32(r.handle);
            }
            return true;
        },
        request);
    if (!valid) {
        out.clear();
        return false;
    }
    return w.finish();
}

// Builds the alternative for the op from fields read in encoder order. Reads continue even after a
// failure, and the zero values they produce are discarded by the final done() check.
std::optional<Request> DecodeRequest(std::span<const std::uint8_t> body) {
    Reader r(body);
    const std::uint8_t op = r.u8();
    if (!r.ok() || !ValidOp(op)) return std::nullopt;
    Request request;
    switch (static_cast<Op>(op)) {
    case Op::FindFirstFile:
        request = FindFirstFileRequest{r.text(0, maxPathUnits)};
        break;
    case Op::FindClose:
        request = FindCloseRequest{r.u32()};
        break;
    case Op::GetFileAttributes:
        request = GetFileAttributesRequest{r.text(0, maxPathUnits)};
        break;
    case Op::CreateFile: {
        CreateFileRequest c;
        c.path = r.text(0, maxPathUnits);
        c.access = r.u32();
        c.share = r.u32();
        c.creation = r.u32();
        c.flagsAndAttributes = r.u32();
        request = std::move(c);
        break;
    }
    case Op::ReadFile: {
        ReadFileRequest c;
        c.handle = r.u32();
        c.count = r.u32();
        // Same cap as EncodeRequest, recorded in the reader so the single done() test rejects it.
        r.require(c.count <= maxDataChunk);
        request = c;
        break;
    }
    case Op::WriteFile: {
        WriteFileRequest c;
        c.handle = r.u32();
        c.data = r.blob(maxDataChunk);
        request = std::move(c);
        break;
    }
    case Op::CloseHandle:
        request = CloseHandleRequest{r.u32()};
        break;
    case Op::DeleteFile:
        request = DeleteFileRequest{r.text(0, maxPathUnits)};
        break;
    case Op::CreateProcess: {
        CreateProcessRequest c;
        c.application = r.text(0, maxPathUnits);
        c.commandLine = r.text(0, maxCommandLineUnits);
        request = std::move(c);
        break;
    }
    }
    if (!r.done()) return std::nullopt;
    return request;
}

// Writes the op byte with replyFlag, the ok byte and the error for every reply, then only the
// success fields of the op. Texts and blobs are appended only once known valid, so an overlong one
// never grows out before it is cleared.
bool EncodeReply(const Reply& reply, std::vector<std::uint8_t>& out) {
    Writer w(out);
    w.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(reply.op) | replyFlag));
    w.u8(reply.ok ? 1 : 0);
    w.u32(reply.error);
    bool valid = ValidOp(static_cast<std::uint8_t>(reply.op));
    if (!reply.ok) {
        // A failure must carry a non-zero code, while a success may carry any error value.
        valid = valid && reply.error != ERROR_SUCCESS;
    } else {
        switch (reply.op) {
        case Op::FindFirstFile:
            // A search handle of 0 is never valid, and an entry name needs at least one unit.
            valid = valid && reply.value != 0 && ValidText(reply.find.name, 1, maxPathUnits);
            w.u32(reply.value);
            w.u32(reply.find.attributes);
            w.u64(reply.find.creationTime);
            w.u64(reply.find.accessTime);
            w.u64(reply.find.writeTime);
            w.u64(reply.find.size);
            w.u32(reply.find.oid);
            if (valid) w.text(reply.find.name);
            break;
        case Op::CreateFile:
            valid = valid && reply.value != 0;
            w.u32(reply.value);
            break;
        case Op::GetFileAttributes:
            valid = valid && reply.value != INVALID_FILE_ATTRIBUTES;
            w.u32(reply.value);
            break;
        case Op::WriteFile:
            valid = valid && reply.value <= maxDataChunk;
            w.u32(reply.value);
            break;
        case Op::ReadFile:
            valid = valid && reply.data.size() <= maxDataChunk;
            if (valid) w.blob(reply.data);
            break;
        case Op::CreateProcess:
            valid = valid && reply.process.process != 0 && reply.process.thread != 0;
            w.u32(reply.process.process);
            w.u32(reply.process.thread);
            w.u32(reply.process.processId);
            w.u32(reply.process.threadId);
            break;
        case Op::FindClose:
        case Op::CloseHandle:
        case Op::DeleteFile:
            break;
        }
    }
    if (!valid) {
        out.clear();
        return false;
    }
    return w.finish();
}

// Accepts only an op byte equal to expected with replyFlag and an ok byte of 0 or 1. It then reads
// the success fields of expected in encoder order. reply.op is taken from expected rather than
// from the byte.
std::optional<Reply> DecodeReply(std::span<const std::uint8_t> body, Op expected) {
    Reader r(body);
    Reply reply;
    const std::uint8_t op = r.u8();
    const std::uint8_t ok = r.u8();
    reply.error = r.u32();
    if (!r.ok() || op != (static_cast<std::uint8_t>(expected) | replyFlag) || ok > 1) return std::nullopt;
    reply.op = expected;
    reply.ok = ok == 1;
    if (!reply.ok) {
        r.require(reply.error != ERROR_SUCCESS);
    } else {
        switch (expected) {
        case Op::FindFirstFile:
            reply.value = r.u32();
            reply.find.attributes = r.u32();
            reply.find.creationTime = r.u64();
            reply.find.accessTime = r.u64();
            reply.find.writeTime = r.u64();
            reply.find.size = r.u64();
            reply.find.oid = r.u32();
            reply.find.name = r.text(1, maxPathUnits);
            r.require(reply.value != 0);
            break;
        case Op::CreateFile:
            reply.value = r.u32();
            r.require(reply.value != 0);
            break;
        case Op::GetFileAttributes:
            reply.value = r.u32();
            r.require(reply.value != INVALID_FILE_ATTRIBUTES);
            break;
        case Op::WriteFile:
            reply.value = r.u32();
            r.require(reply.value <= maxDataChunk);
            break;
        case Op::ReadFile:
            reply.data = r.blob(maxDataChunk);
            break;
        case Op::CreateProcess:
            reply.process.process = r.u32();
            reply.process.thread = r.u32();
            reply.process.processId = r.u32();
            reply.process.threadId = r.u32();
            r.require(reply.process.process != 0 && reply.process.thread != 0);
            break;
        case Op::FindClose:
        case Op::CloseHandle:
        case Op::DeleteFile:
            break;
        }
    }
    // Refuses leftover bytes, such as success fields trailing a failed reply.
    if (!r.done()) return std::nullopt;
    return reply;
}

// The body is 8 bytes: kind, the four magic bytes, the version as a u16 and the state. The 12-byte
// frame is far under maxBodySize, so finish() succeeds.
std::vector<std::uint8_t> EncodeGreeting(PhoneState state) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.u8(greetingKind);
    for (std::uint8_t b : greetingMagic) w.u8(b);
    w.u16(protocolVersion);
    w.u8(static_cast<std::uint8_t>(state));
    w.finish();
    return out;
}

// Checks every byte before the state and keeps reading after a mismatch, leaving the decision to
// done(). A state above Refused (3) is refused.
std::optional<PhoneState> DecodeGreeting(std::span<const std::uint8_t> body) {
    Reader r(body);
    r.require(r.u8() == greetingKind);
    for (std::uint8_t b : greetingMagic) r.require(r.u8() == b);
    r.require(r.u16() == protocolVersion);
    const std::uint8_t state = r.u8();
    r.require(state <= static_cast<std::uint8_t>(PhoneState::Refused));
    if (!r.done()) return std::nullopt;
    return static_cast<PhoneState>(state);
}

}  // namespace rapi
