// The requests that the PC libraries send inside frames and the phone's
// replies. Every payload starts with an opcode and a sequence number; a reply
// repeats both (the opcode with its top bit set) and adds a status byte. All
// words are little-endian. Decoding checks every length against the record or
// group it names, so neither side ever trusts a length it received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace diagframe {

enum class Opcode : std::uint8_t {
    nvOpen = 0x01,
    nvClose = 0x02,
    nvRead = 0x03,
    nvWrite = 0x04,
    nvWriteParam = 0x05,
    engineOpen = 0x10,
    engineClose = 0x11,
    enginePing = 0x12,
    engineRead = 0x13,
    engineWrite = 0x14,
};

inline constexpr std::uint8_t replyBit = 0x80;
// The opcode of the phone's answer to a frame it could not read.
inline constexpr std::uint8_t badFrameReply = 0xFF;

enum class Status : std::uint8_t {
    ok = 0,
    badFrame = 1,        // the frame was garbled; its request is unknown
    badRequest = 2,      // the payload does not fit its opcode
    unknownRequest = 3,
    badRecord = 4,       // unknown NV record or engine group
    badLength = 5,       // data length differs from the record's size
    badOffset = 6,       // a raw NV write outside what the phone accepts
    readOnly = 7,
    notInTatMode = 8,    // engine traffic needs TAT mode
    noSession = 9,       // transfer without an open NV or engine connection
    flashError = 10,
    refused = 11,        // the phone refuses the connection or the close
    notReady = 12,       // the engine does not answer the ping yet
};

const char* StatusName(Status status);
const char* StatusName(std::uint8_t status);

// NV records reached by id. The download-mode flag is reached only by offset.
enum class NvRecord : std::uint8_t {
    ftmFlagInfo = 1,
    productionParam = 2,
    btAddrInfo = 3,
};

inline constexpr std::size_t btAddrInfoSize = 12;

// Size of an NV record, or nothing for an unknown id.
std::optional<std::size_t> NvRecordSize(std::uint8_t record);

// Engine groups (ParameterGroup) and their record sizes.
inline constexpr std::uint32_t groupImei = 18;
inline constexpr std::uint32_t groupAdc = 19;
inline constexpr std::uint32_t groupRadio = 0;
inline constexpr std::size_t imeiRecordSize = 24;
inline constexpr std::size_t adcRecordSize = 132;
inline constexpr std::size_t radioRecordSize = 6864;

std::optional<std::size_t> GroupRecordSize(std::uint32_t group);

// The only raw NV write the phone accepts: the 4-byte download-mode flag.
inline constexpr std::uint32_t nvParamOffset = 0x86000;
inline constexpr std::uint32_t nvParamLength = 4;

// The ping's token, which the phone sends back.
inline constexpr std::uint16_t pingToken = 47606;

// The longest identity text the phone reports when an engine connection opens.
inline constexpr std::size_t maxIdentity = 32;

struct Request {
    Opcode opcode = Opcode::nvOpen;
    std::uint8_t sequence = 0;
    std::uint8_t item = 0;          // NV record or engine group
    std::uint32_t offset = 0;       // nvWriteParam
    std::uint32_t value = 0;        // engineOpen: channel; enginePing: token
    std::vector<std::uint8_t> data; // nvWrite, nvWriteParam, engineWrite
};

struct Reply {
    std::uint8_t opcode = badFrameReply;  // the request's opcode, or badFrameReply
    std::uint8_t sequence = 0;
    Status status = Status::ok;
    std::uint8_t item = 0;          // NV record or engine group of reads and writes
    std::uint32_t value = 0;        // enginePing: the token sent back
    std::string identity;           // engineOpen: the phone's IMEI as text, may be empty
    std::vector<std::uint8_t> data; // nvRead, engineRead (only with status ok)
};

std::vector<std::uint8_t> EncodeRequest(const Request& request);
std::vector<std::uint8_t> EncodeReply(const Reply& reply);

// A request decoded from a frame's payload. On failure *why says which status
// the phone answers (badRequest, unknownRequest, badRecord or badLength) and
// *opcode/*sequence hold what could be read of the header.
struct RequestError {
    Status status = Status::badRequest;
    std::uint8_t opcode = badFrameReply;
    std::uint8_t sequence = 0;
};
std::optional<Request> DecodeRequest(std::span<const std::uint8_t> payload, RequestError* why = nullptr);

// A reply decoded from a frame's payload; nothing when it is malformed.
std::optional<Reply> DecodeReply(std::span<const std::uint8_t> payload);

}  // namespace diagframe
