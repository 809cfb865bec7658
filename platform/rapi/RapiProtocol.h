// The remote-API wire messages, shared by the client and the phone's server.
// Pure functions on byte arrays: no I/O here, and nothing received is trusted.
// Layout and limits are described in docs/remote-api.md.
#pragma once

#include "rapi/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace rapi {

inline constexpr std::uint16_t protocolVersion = 1;

// Limits of every field, checked by the encoders and the decoders alike.
inline constexpr std::size_t maxPathUnits = MAX_PATH - 1;  // without the NUL
inline constexpr std::size_t maxCommandLineUnits = 1024;
inline constexpr std::size_t maxDataChunk = 64 * 1024;
inline constexpr std::size_t frameHeaderSize = 4;
inline constexpr std::size_t maxBodySize = maxDataChunk + 4096;
inline constexpr std::size_t maxFrameSize = frameHeaderSize + maxBodySize;

enum class Op : std::uint8_t {
    FindFirstFile = 1,
    FindClose = 2,
    GetFileAttributes = 3,
    CreateFile = 4,
    ReadFile = 5,
    WriteFile = 6,
    CloseHandle = 7,
    DeleteFile = 8,
    CreateProcess = 9,
};

// Handles on the wire are the server's 32-bit numbers; 0 is never one.
using WireHandle = std::uint32_t;

struct FindFirstFileRequest {
    std::u16string path;
    bool operator==(const FindFirstFileRequest&) const = default;
};
struct FindCloseRequest {
    WireHandle handle = 0;
    bool operator==(const FindCloseRequest&) const = default;
};
struct GetFileAttributesRequest {
    std::u16string path;
    bool operator==(const GetFileAttributesRequest&) const = default;
};
struct CreateFileRequest {
    std::u16string path;
    DWORD access = 0;
    DWORD share = 0;
    DWORD creation = 0;
    DWORD flagsAndAttributes = 0;
    bool operator==(const CreateFileRequest&) const = default;
};
struct ReadFileRequest {
    WireHandle handle = 0;
    std::uint32_t count = 0;  // at most maxDataChunk
    bool operator==(const ReadFileRequest&) const = default;
};
struct WriteFileRequest {
    WireHandle handle = 0;
    std::vector<std::uint8_t> data;  // at most maxDataChunk
    bool operator==(const WriteFileRequest&) const = default;
};
struct CloseHandleRequest {
    WireHandle handle = 0;
    bool operator==(const CloseHandleRequest&) const = default;
};
struct DeleteFileRequest {
    std::u16string path;
    bool operator==(const DeleteFileRequest&) const = default;
};
struct CreateProcessRequest {
    std::u16string application;
    std::u16string commandLine;
    bool operator==(const CreateProcessRequest&) const = default;
};

using Request = std::variant<FindFirstFileRequest, FindCloseRequest, GetFileAttributesRequest,
                             CreateFileRequest, ReadFileRequest, WriteFileRequest,
                             CloseHandleRequest, DeleteFileRequest, CreateProcessRequest>;

Op OpOf(const Request& request);

// What CeFindFirstFile reports of an entry. Times are FILETIME values.
struct FindData {
    DWORD attributes = 0;
    std::uint64_t creationTime = 0;
    std::uint64_t accessTime = 0;
    std::uint64_t writeTime = 0;
    std::uint64_t size = 0;
    DWORD oid = 0;
    std::u16string name;  // 1 to maxPathUnits units
    bool operator==(const FindData&) const = default;
};

struct ProcessInfo {
    WireHandle process = 0;
    WireHandle thread = 0;
    DWORD processId = 0;
    DWORD threadId = 0;
    bool operator==(const ProcessInfo&) const = default;
};

// One reply. A failed call carries only op, ok = false and a non-zero error.
// A successful call carries the fields of its op:
//   FindFirstFile: value (search handle), find;   CreateFile: value (handle);
//   GetFileAttributes: value (attributes);        WriteFile: value (bytes written);
//   ReadFile: data;                               CreateProcess: process.
// error may be non-zero on success too (ERROR_ALREADY_EXISTS after CREATE_ALWAYS).
struct Reply {
    Op op = Op::FindFirstFile;
    bool ok = false;
    DWORD error = 0;
    std::uint32_t value = 0;
    FindData find;
    ProcessInfo process;
    std::vector<std::uint8_t> data;
    bool operator==(const Reply&) const = default;
};

// What the server tells a client as soon as it connects.
enum class PhoneState : std::uint8_t {
    Answering = 0,  // the connection is open for requests
    Booting = 1,    // the phone is not up; the server closes, try again later
    Busy = 2,       // another client holds the phone; the server closes
    Refused = 3,    // the client runs as another user; the server closes
};

// Frames are a 32-bit little-endian body length followed by the body.
// Gives the announced body length, or nothing when it is 0 or too large.
std::optional<std::size_t> BodyLength(std::span<const std::uint8_t> header);

// The encoders write a whole frame into out (cleared first). They fail, and
// leave out empty, when a field breaks its limit.
bool EncodeRequest(const Request& request, std::vector<std::uint8_t>& out);
bool EncodeReply(const Reply& reply, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> EncodeGreeting(PhoneState state);

// The decoders take a body (without its length) and refuse anything malformed:
// an unknown op or state, a field out of bounds, a NUL inside a text, bytes
// left over. DecodeReply also refuses a reply to another op than expected.
std::optional<Request> DecodeRequest(std::span<const std::uint8_t> body);
std::optional<Reply> DecodeReply(std::span<const std::uint8_t> body, Op expected);
std::optional<PhoneState> DecodeGreeting(std::span<const std::uint8_t> body);

}  // namespace rapi
