/*
 * Turns payloads into escaped, CRC-checked frames and turns a byte stream back into payloads one
 * byte at a time. EncodeFrame puts a little-endian length before the payload, appends the CRC of
 * length plus payload, and escapes all of it between two markers. FrameDecoder::push sorts each
 * byte: on an idle line a non-marker is reported as outside, a marker starts collecting, and
 * inside a frame bytes are unescaped and passed to take, which stores them in body_ and checks
 * them against the length field. A closing marker runs endOfFrame. A frame found bad midway is
 * spoiled and refused at its closing marker, unless sharedLine mode gives up earlier.
 */
#include "FrameCodec.h"

#include "Crc16.h"

#include <algorithm>

namespace diagframe {
namespace {

// The largest body kept: the payload limit plus two length bytes and two CRC bytes.
constexpr std::size_t maxBody = maxPayload + frameOverhead;

void PutEscaped(std::vector<std::uint8_t>& out, std::uint8_t byte) {
    if (byte == frameMarker || byte == escapeByte) {
        out.push_back(escapeByte);
        out.push_back(std::uint8_t(byte ^ escapeXor));
    } else {
        out.push_back(byte);
    }
}

// Needs at least two bytes in body; the length field is little-endian.
std::uint16_t LengthOf(const std::vector<std::uint8_t>& body) {
    return std::uint16_t(body[0] | body[1] << 8);
}

}  // namespace

std::vector<std::uint8_t> EncodeFrame(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    // An empty result cannot be mistaken for a frame, because even an empty payload encodes to six
    // bytes: two markers around length and CRC.
    if (payload.size() > maxPayload) return frame;
    std::vector<std::uint8_t> body;
    body.reserve(payload.size() + frameOverhead);
    body.push_back(std::uint8_t(payload.size()));
    body.push_back(std::uint8_t(payload.size() >> 8));
    body.insert(body.end(), payload.begin(), payload.end());
    const std::uint16_t crc = Crc16(body);
    body.push_back(std::uint8_t(crc));
    body.push_back(std::uint8_t(crc >> 8));

    // Leaves room for some escapes and the two markers; the vector still grows if more bytes need
    // escaping.
    frame.reserve(body.size() + body.size() / 32 + 2);
    frame.push_back(frameMarker);
    for (std::uint8_t b : body) PutEscaped(frame, b);
    frame.push_back(frameMarker);
    return frame;
}

const char* FrameErrorName(FrameError error) {
    switch (error) {
        case FrameError::badCrc: return "CRC mismatch";
        case FrameError::badLength: return "length field disagrees with the frame";
        case FrameError::tooShort: return "frame too short";
        case FrameError::oversize: return "frame too long";
        case FrameError::badEscape: return "bad escape sequence";
    }
    return "bad frame";
}

std::span<const std::uint8_t> FrameDecoder::payload() const {
    if (!delivered_) return {};
    // Skips the two length bytes and drops the two CRC bytes. For example, a 10-byte body yields
    // body bytes 2 to 7.
    return std::span<const std::uint8_t>(body_).subspan(2, body_.size() - frameOverhead);
}

std::size_t FrameDecoder::bytesAnnounced() const {
    if (!inFrame() || spoiled_ || taken_ < 2 || body_.size() < 2) return 0;
    // Caps the announced length at maxPayload, so an oversize field never reports more than
    // maxBody.
    return std::min<std::size_t>(LengthOf(body_), maxPayload) + frameOverhead;
}

void FrameDecoder::reset() {
    state_ = State::idle;
    escaped_ = false;
    spoiled_ = false;
    delivered_ = false;
    taken_ = 0;
    body_.clear();
    raw_.clear();
    outside_.clear();
}

void FrameDecoder::spoil(FrameError error) {
    // Only the first fault is recorded, so error() names the earliest problem in the frame.
    if (!spoiled_) error_ = error;
    spoiled_ = true;
}

// Drops the frame in progress but leaves error_ set so that error() can report it.
FrameDecoder::Status FrameDecoder::fail(FrameError error) {
    error_ = error;
    body_.clear();
    raw_.clear();
    escaped_ = false;
    spoiled_ = false;
    taken_ = 0;
    // On the PC's line the marker that ended a bad frame may open the next one.
    state_ = mode_ == Mode::framesOnly ? State::collecting : State::idle;
    return Status::error;
}

FrameDecoder::Status FrameDecoder::endOfFrame() {
    // The checks run in a fixed order: recorded fault, dangling escape, too short for length and
    // CRC, length mismatch, then CRC. The first one that fails names the error.
    if (spoiled_) return fail(error_);
    if (escaped_) return fail(FrameError::badEscape);
    if (body_.size() < frameOverhead) return fail(FrameError::tooShort);
    // For example, a 6-byte body must announce a length of 2.
    if (std::size_t(LengthOf(body_)) + frameOverhead != body_.size()) return fail(FrameError::badLength);
    const std::size_t crcAt = body_.size() - 2;
    const std::uint16_t crc = std::uint16_t(body_[crcAt] | body_[crcAt + 1] << 8);
    if (Crc16(std::span<const std::uint8_t>(body_).first(crcAt)) != crc) return fail(FrameError::badCrc);
    // On the PC's line a closing marker may double as the next opening one.
    state_ = mode_ == Mode::framesOnly ? State::collecting : State::idle;
    // body_ is kept, with delivered_ set, so that payload() can return it until the next push
    // clears it.
    raw_.clear();
    taken_ = 0;
    delivered_ = true;
    return Status::frame;
}

FrameDecoder::Status FrameDecoder::push(std::uint8_t byte) {
    // outsideBytes() describes only the latest push, so it is emptied first.
    outside_.clear();
    // The delivered frame survives only until here, so a caller must copy the payload before
    // pushing the next byte.
    if (delivered_) {
        body_.clear();
        delivered_ = false;
    }
    if (state_ == State::idle) {
        if (byte != frameMarker) {
            outside_.push_back(byte);
            return Status::outside;
        }
        reset();
        state_ = State::collecting;
        return Status::pending;
    }
    if (byte == frameMarker) {
        // Repeated markers open the same frame.
        if (taken_ == 0 && !escaped_ && !spoiled_) {
            body_.clear();
            return Status::pending;
        }
        return endOfFrame();
    }
    // Four raw bytes are enough to hand back everything read up to the length check at the second
    // unescaped byte, even when both of those bytes were escaped.
    if (raw_.size() < 4) raw_.push_back(byte);
    if (escaped_) {
        escaped_ = false;
        const std::uint8_t value = std::uint8_t(byte ^ escapeXor);
        // The byte still counts toward the length, but the frame is now spoiled.
        if (value != frameMarker && value != escapeByte) spoil(FrameError::badEscape);
        return take(value);
    }
    if (byte == escapeByte) {
        escaped_ = true;
        return Status::pending;
    }
    return take(byte);
}

// One unescaped byte of the frame between its markers.
FrameDecoder::Status FrameDecoder::take(std::uint8_t byte) {
    ++taken_;
    // The first two bytes are always stored, so the length field stays readable after a spoil.
    // Later bytes are no longer stored once the frame is spoiled or maxBody is reached.
    if (taken_ <= 2 || (!spoiled_ && body_.size() < maxBody)) body_.push_back(byte);

    if (taken_ == 2 && LengthOf(body_) > maxPayload) {
        if (mode_ == Mode::sharedLine && !spoiled_) {
            // Not one of ours: what followed a stray marker goes back to the
            // line's other reader.
            std::vector<std::uint8_t> handBack = std::move(raw_);
            reset();
            outside_ = std::move(handBack);
            return Status::outside;
        }
        spoil(FrameError::oversize);
    }
    // Before the length is known, maxBody bounds the frame; after that, the bound is the announced
    // length plus four. For example, a length of 3 allows 7 unescaped bytes, so an eighth exceeds
    // it.
    const std::size_t limit = taken_ >= 2 ? std::min<std::size_t>(LengthOf(body_), maxPayload) + frameOverhead
                                          : maxBody;
    if (taken_ > limit) {
        const FrameError why = spoiled_ ? error_ : FrameError::badLength;
        // The phone's reader gives the line back at once rather than swallow
        // command frames until a marker happens to come.
        if (mode_ == Mode::sharedLine) return fail(why);
        // In framesOnly mode the frame is only spoiled, and bytes are discarded until the next
        // marker ends it.
        spoil(why);
    }
    return Status::pending;
}

}  // namespace diagframe
