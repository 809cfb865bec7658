// Framing of the NV and engine traffic on the diagnostic port:
//
//   0x7E | escaped( length lo, length hi, payload..., crc lo, crc hi ) | 0x7E
//
// Inside the markers 0x7E and 0x7D are sent as 0x7D followed by the byte
// XOR 0x20, so a marker never occurs within a frame. The CRC covers the length
// and the payload. The command frames of the diagnostic port begin 0x83 0xAA
// and their handshake answers are printable bytes, so a 0x7E on an idle line
// can only open one of our frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace diagframe {

inline constexpr std::uint8_t frameMarker = 0x7E;
inline constexpr std::uint8_t escapeByte = 0x7D;
inline constexpr std::uint8_t escapeXor = 0x20;

// Largest payload: an engine write of the biggest group with its header fits
// with room to spare; anything longer is refused on both sides.
inline constexpr std::size_t maxPayload = 8192;

// Length field and CRC around the payload.
inline constexpr std::size_t frameOverhead = 4;

// The whole frame as it goes on the line; empty when the payload is longer
// than maxPayload.
std::vector<std::uint8_t> EncodeFrame(std::span<const std::uint8_t> payload);

enum class FrameError {
    badCrc,      // the check sequence does not match: a byte was garbled
    badLength,   // the length field disagrees with the bytes between the markers
    tooShort,    // fewer bytes than a length field and a CRC
    oversize,    // longer than any frame may be
    badEscape,   // an escape byte not followed by an escaped marker or escape
};

const char* FrameErrorName(FrameError error);

class FrameDecoder {
public:
    enum class Mode {
        // The phone's reader: the line also carries command frames and
        // handshake bytes, which arrive between frames. A bad frame ends at
        // its closing marker and the reader returns to the idle line; a
        // marker followed by an impossible length (such as the 0x83 0xAA of a
        // command frame after a stray marker) is no frame, and its bytes are
        // handed back.
        sharedLine,
        // The PC's reader: nothing but frames is expected, bytes outside them
        // are noise, and every marker may open the next frame, so a frame
        // whose closing marker was lost costs only itself.
        framesOnly,
    };

    enum class Status {
        pending,   // the byte was taken; nothing complete yet
        frame,     // a frame ended: payload() holds it
        error,     // a bad frame ended: error() says why
        outside,   // bytes that belong to no frame: outsideBytes()
    };

    explicit FrameDecoder(Mode mode) : mode_(mode) {}

    Status push(std::uint8_t byte);

    // The payload of the frame that push() just reported, until the next push().
    std::span<const std::uint8_t> payload() const;
    // Why the bad frame that push() just reported was refused.
    FrameError error() const { return error_; }
    // The bytes that push() just reported as outside any frame.
    std::span<const std::uint8_t> outsideBytes() const { return outside_; }

    // True between an opening marker and the end of that frame.
    bool inFrame() const { return state_ != State::idle; }
    // Of the frame now coming in: its unescaped bytes taken so far, and how
    // many it will have by its length field (0 until that has arrived).
    std::size_t bytesTaken() const { return inFrame() ? taken_ : 0; }
    std::size_t bytesAnnounced() const;

    void reset();

private:
    enum class State { idle, collecting };

    Status take(std::uint8_t byte);
    Status endOfFrame();
    Status fail(FrameError error);
    void spoil(FrameError error);

    Mode mode_;
    State state_ = State::idle;
    bool escaped_ = false;
    bool spoiled_ = false;           // the frame is bad; its bytes are no longer kept
    bool delivered_ = false;         // body_ holds the frame just reported
    std::size_t taken_ = 0;          // unescaped bytes since the opening marker
    FrameError error_ = FrameError::badCrc;
    std::vector<std::uint8_t> body_;     // unescaped bytes between the markers
    std::vector<std::uint8_t> raw_;      // the first raw bytes, kept to hand back
    std::vector<std::uint8_t> outside_;
};

}  // namespace diagframe
