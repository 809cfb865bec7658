// The engine's backup files: a 48-byte header, then the record.
//
//   0  8  "SRBLBKUP"
//   8  4  format version, 1
//  12  4  group
//  16  4  record size
//  20 16  the phone's identity (its IMEI text), NUL-padded; all zero if unknown
//  36  8  when it was written, seconds since 1970 (UTC)
//  44  4  CRC-32 of bytes 0 to 43 and of the record
//  48  .. the record
//
// All words little-endian. A file is accepted only whole: exact length, known
// magic and version, the group and size asked for, and a matching checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace sorbel {

inline constexpr std::size_t backupHeaderSize = 48;
inline constexpr std::size_t backupIdentitySize = 16;

std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

std::vector<std::uint8_t> MakeBackup(std::uint32_t group, std::span<const std::uint8_t> record,
                                     const std::string& identity, std::time_t writtenAt);

// Checks a whole file's bytes and copies its record into `record` (whose size
// is the size expected); `record` is left untouched when the file is refused.
bool ParseBackup(std::span<const std::uint8_t> file, std::uint32_t group, std::span<std::uint8_t> record,
                 std::string* why);

// The extension of a group's backups (".ime", ".pat", ".rad"), empty for others.
const char* BackupExtension(std::uint32_t group);

// Writes a new backup into folder, named from the group, the identity, the
// time and a counter ("IMEI_351234567890124_20240102-130405_1.ime"); an
// existing file is never replaced. The name used goes to *fileName.
bool WriteBackupFile(const std::filesystem::path& folder, std::uint32_t group, std::span<const std::uint8_t> record,
                     const std::string& identity, std::string* fileName, std::string* why);

// Reads and checks the backup at path; refuses files of any other length
// without reading more than one byte past the expected one.
bool ReadBackupFile(const std::filesystem::path& path, std::uint32_t group, std::span<std::uint8_t> record,
                    std::string* why);

}  // namespace sorbel
