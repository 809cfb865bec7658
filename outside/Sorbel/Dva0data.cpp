// Module "dva0data": the parameter groups, moved between the phone and a
// buffer, and between a buffer and a backup file.
#include "BackupFile.h"
#include "Engine.h"
#include "Messages.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace sorbel {
namespace {

// The phone answers the largest group well within this.
constexpr std::int32_t maxTransferWaitMs = 60000;

// Negative groups are refused before the cast, so -1 never becomes 0xFFFFFFFF. A group with no
// size from GroupRecordSize also gives nullopt.
std::optional<std::size_t> SizeOf(std::int32_t group) {
    if (group < 0) return std::nullopt;
    return diagframe::GroupRecordSize(std::uint32_t(group));
}

// Accepts waits from 0 to 60000 ms, inclusive.
bool ValidWait(std::int32_t ms) { return ms >= 0 && ms <= maxTransferWaitMs; }

std::string GroupText(std::int32_t group) { return "group " + std::to_string(group); }

}  // namespace

// The caller passes no size, so record must hold the group's whole record size. All arguments are
// checked before the mutex is taken.
std::int32_t Dva1_11ReadAdjustedParameters(std::int32_t timeoutMs, void* record, std::int32_t group) {
    constexpr const char* self = "dva1_11ReadAdjustedParameters";
    const auto size = SizeOf(group);
    if (!size || !record || !ValidWait(timeoutMs)) return EngineError(self, ENGINE_ERR_ARGUMENT, GroupText(group));
    Engine& e = TheEngine();
    std::lock_guard lock(e.mutex);
    if (!e.link.isOpen()) return EngineError(self, ENGINE_ERR_NOT_OPEN, "no connection");
    diagframe::Request request;
    request.opcode = diagframe::Opcode::engineRead;
    request.item = std::uint8_t(group);
    const auto reply = e.link.exchange(request, timeoutMs);
    if (!reply) return EngineError(self, ENGINE_ERR_NO_REPLY, GroupText(group) + ": " + e.link.lastError());
    if (reply->status != diagframe::Status::ok)
        return EngineError(self, ENGINE_ERR_REFUSED, GroupText(group) + ": " + diagframe::StatusName(reply->status));
    // The record is copied only when the reply echoes the group and holds exactly its size.
    // Otherwise the caller's buffer is unchanged.
    if (reply->item != std::uint8_t(group) || reply->data.size() != *size)
        return EngineError(self, ENGINE_ERR_REFUSED, GroupText(group) + ": the phone sent another record");
    std::memcpy(record, reply->data.data(), *size);
    return 0;
}

std::int32_t Dva1_12WriteAdjustedParameters(std::int32_t timeoutMs, const void* record, std::int32_t group) {
    constexpr const char* self = "dva1_12WriteAdjustedParameters";
    const auto size = SizeOf(group);
    if (!size || !record || !ValidWait(timeoutMs)) return EngineError(self, ENGINE_ERR_ARGUMENT, GroupText(group));
    Engine& e = TheEngine();
    std::lock_guard lock(e.mutex);
    if (!e.link.isOpen()) return EngineError(self, ENGINE_ERR_NOT_OPEN, "no connection");
    diagframe::Request request;
    request.opcode = diagframe::Opcode::engineWrite;
    request.item = std::uint8_t(group);
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    // Exactly the group's size in bytes is sent from record; any data in the reply is not checked.
    request.data.assign(bytes, bytes + *size);
    const auto reply = e.link.exchange(request, timeoutMs);
    if (!reply) return EngineError(self, ENGINE_ERR_NO_REPLY, GroupText(group) + ": " + e.link.lastError());
    if (reply->status != diagframe::Status::ok)
        return EngineError(self, ENGINE_ERR_REFUSED, GroupText(group) + ": " + diagframe::StatusName(reply->status));
    return 0;
}

std::int32_t Dva1_13WriteFileParameters(const char* fileName, const void* record, std::int32_t size,
                                        std::int32_t group) {
    constexpr const char* self = "dva1_13WriteFileParameters";
    const auto expected = SizeOf(group);
    // The engine names its backups itself: a name handed in is refused
    // rather than followed anywhere.
    if (fileName) return EngineError(self, ENGINE_ERR_ARGUMENT, "backup file names are chosen by the engine");
    // size must equal the group's record size; a negative size is refused before the cast.
    if (!expected || !record || size < 0 || std::size_t(size) != *expected)
        return EngineError(self, ENGINE_ERR_ARGUMENT, GroupText(group) + ", size " + std::to_string(size));
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(record), *expected);
    std::string identity;
    {
        // The identity is copied under the mutex, and the lock is released before any file work,
        // so slow disk output never holds up calls to the phone.
        Engine& e = TheEngine();
        std::lock_guard lock(e.mutex);
        identity = e.identity;
    }
    // An IMEI record names its phone itself, more surely than the open did.
    if (group == std::int32_t(diagframe::groupImei)) {
        char text[16];
        // Seven bytes give two hex digits each, and byte 15 adds its high nibble: 15 characters
        // plus the NUL fill text[16]. Fifteen characters also fit NamePart's limit.
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x%02x%x", bytes[8], bytes[9], bytes[10], bytes[11],
                      bytes[12], bytes[13], bytes[14], unsigned(bytes[15] >> 4));
        identity = text;
    }
    std::string name, why;
    // The backup goes into the current working directory.
    if (!WriteBackupFile(".", std::uint32_t(group), bytes, identity, &name, &why))
        return EngineError(self, ENGINE_ERR_FILE, why);
    return 0;
}

std::int32_t Dva1_14ReadFileParameters(const char* path, void* record, std::int32_t size, std::int32_t group) {
    constexpr const char* self = "dva1_14ReadFileParameters";
    const auto expected = SizeOf(group);
    if (!path || !expected || !record || size < 0 || std::size_t(size) != *expected)
        return EngineError(self, ENGINE_ERR_ARGUMENT, GroupText(group) + ", size " + std::to_string(size));
    // Read into a buffer of our own: a refused file leaves the caller's as it was.
    std::vector<std::uint8_t> bytes(*expected);
    // The path is passed straight to ReadBackupFile, and the file's group and size must match the
    // arguments.
    std::string why;
    if (!ReadBackupFile(path, std::uint32_t(group), bytes, &why))
        return EngineError(self, ENGINE_ERR_BAD_BACKUP, std::string(path) + ": " + why);
    // The caller's buffer is written only after the whole file has passed every check.
    std::memcpy(record, bytes.data(), bytes.size());
    return 0;
}

}  // namespace sorbel
