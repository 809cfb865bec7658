/*
 * Reads and writes the phone's fixed-size NV records through a C interface. Every exported call
 * goes through one process-wide TtyLink, and one mutex serialises all of them. InitNVComm opens
 * the port and has the phone confirm an nvOpen. The record calls, WriteNVParam and CloseNVComm
 * then each send one request and wait for its reply. CloseNVComm closes the link whether or not
 * the phone confirms. Each call returns 1 or 0, and a wrong length, offset or null buffer gives 0
 * before the mutex is taken or anything is sent.
 */
#include "Kelmar.h"

#include "DeviceMap.h"
#include "TtyLink.h"

#include <cstring>
#include <mutex>

namespace {

using diagframe::NvRecord;
using diagframe::Opcode;
using diagframe::Status;

// Replies come within a few frames' wire time; a write also waits for the
// phone's flash, which is slower.
constexpr int replyTimeoutMs = 2000;
constexpr int writeTimeoutMs = 5000;

// Holding the mutex for a whole exchange keeps one thread's request and reply from interleaving
// with another's on the single link.
struct Connection {
    std::mutex mutex;
    diagframe::TtyLink link;
};

// A function-local static is built on first use, and C++ makes that construction thread-safe;
// every exported call shares this one instance.
Connection& TheConnection() {
    static Connection connection;
    return connection;
}

// An empty optional from exchange (no usable reply) and any status other than ok both count as
// failure.
bool Succeeded(const std::optional<diagframe::Reply>& reply) { return reply && reply->status == Status::ok; }

unsigned char ReadRecord(NvRecord record, void* buffer, std::int32_t length) {
    const auto size = diagframe::NvRecordSize(std::uint8_t(record));
    // The length must equal the record's one size: for ProductionParam a length of 159 or 161
    // gives 0. A record with no known size also gives 0. Negative lengths are rejected before the
    // cast to size_t.
    if (!buffer || !size || length < 0 || std::size_t(length) != *size) return 0;
    Connection& c = TheConnection();
    std::lock_guard lock(c.mutex);
    if (!c.link.isOpen()) return 0;
    diagframe::Request request;
    request.opcode = Opcode::nvRead;
    request.item = std::uint8_t(record);
    const auto reply = c.link.exchange(request, replyTimeoutMs);
    // The reply must echo the requested item and carry exactly the record's size. Otherwise the
    // caller's buffer is left untouched.
    if (!Succeeded(reply) || reply->item != std::uint8_t(record) || reply->data.size() != *size) return 0;
    std::memcpy(buffer, reply->data.data(), *size);
    return 1;
}

unsigned char WriteRecord(NvRecord record, const void* buffer, std::int32_t length) {
    const auto size = diagframe::NvRecordSize(std::uint8_t(record));
    if (!buffer || !size || length < 0 || std::size_t(length) != *size) return 0;
    Connection& c = TheConnection();
    std::lock_guard lock(c.mutex);
    if (!c.link.isOpen()) return 0;
    diagframe::Request request;
    request.opcode = Opcode::nvWrite;
    request.item = std::uint8_t(record);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    request.data.assign(bytes, bytes + *size);
    const auto reply = c.link.exchange(request, writeTimeoutMs);
    // Success needs an ok status and the echoed item; any data in the reply is not checked.
    return Succeeded(reply) && reply->item == std::uint8_t(record) ? 1 : 0;
}

}  // namespace

extern "C" {

unsigned char InitNVComm(const char* portName) {
    if (!portName) return 0;
    Connection& c = TheConnection();
    std::lock_guard lock(c.mutex);
    // A connection that was never closed must not keep the port.
    c.link.close();
    if (!c.link.open(benchory::devicemap::DeviceMapRoot(), portName)) return 0;
    diagframe::Request request;
    request.opcode = Opcode::nvOpen;
    // Without the phone's confirmation the link is closed again, so isOpen stays false and every
    // later call returns 0.
    if (Succeeded(c.link.exchange(request, replyTimeoutMs))) return 1;
    c.link.close();
    return 0;
}

unsigned char ReadFTMFlagInfo(void* buffer, std::int32_t length) {
    return ReadRecord(NvRecord::ftmFlagInfo, buffer, length);
}

unsigned char WriteFTMFlagInfo(const void* buffer, std::int32_t length) {
    return WriteRecord(NvRecord::ftmFlagInfo, buffer, length);
}

unsigned char ReadProductionParam(void* buffer, std::int32_t length) {
    return ReadRecord(NvRecord::productionParam, buffer, length);
}

unsigned char WriteProductionParam(const void* buffer, std::int32_t length) {
    return WriteRecord(NvRecord::productionParam, buffer, length);
}

unsigned char ReadBTAddrInfo(void* buffer, std::int32_t length) {
    return ReadRecord(NvRecord::btAddrInfo, buffer, length);
}

unsigned char WriteBTAddrInfo(const void* buffer, std::int32_t length) {
    return WriteRecord(NvRecord::btAddrInfo, buffer, length);
}

// Only the one offset and length pair from diagframe is accepted. The request carries the offset,
// not a record item.
unsigned char WriteNVParam(std::int32_t offset, std::int32_t length, const void* value) {
    if (!value || offset != std::int32_t(diagframe::nvParamOffset) || length != std::int32_t(diagframe::nvParamLength))
        return 0;
    Connection& c = TheConnection();
    std::lock_guard lock(c.mutex);
    if (!c.link.isOpen()) return 0;
    diagframe::Request request;
    request.opcode = Opcode::nvWriteParam;
    request.offset = std::uint32_t(offset);
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    request.data.assign(bytes, bytes + length);
    return Succeeded(c.link.exchange(request, writeTimeoutMs)) ? 1 : 0;
}

unsigned char CloseNVComm(void) {
    Connection& c = TheConnection();
    std::lock_guard lock(c.mutex);
    // Closing an already closed connection returns 0 without sending anything.
    if (!c.link.isOpen()) return 0;
    diagframe::Request request;
    request.opcode = Opcode::nvClose;
    const bool confirmed = Succeeded(c.link.exchange(request, replyTimeoutMs));
    // The port is released even when the phone gave no confirmation; only the return value reports
    // it.
    c.link.close();
    return confirmed ? 1 : 0;
}

}  // extern "C"
