/*
 * Builds, checks, writes and reads backup files: a 48-byte little-endian header, then the record,
 * sealed by a CRC-32. The CRC covers the header up to the checksum field and the whole record.
 * MakeBackup lays the bytes out and ParseBackup checks them field by field, copying the record out
 * only if all checks pass. WriteBackupFile writes a hidden temporary file, syncs it, then links or
 * renames it to a fresh name without replacing anything. ReadBackupFile reads at most one byte
 * past the expected length and passes the bytes to ParseBackup.
 */
#include "BackupFile.h"

#include "Messages.h"

#include "FileSizeLimit.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sorbel {
namespace {

constexpr char magic[8] = {'S', 'R', 'B', 'L', 'B', 'K', 'U', 'P'};
constexpr std::uint32_t formatVersion = 1;
// The checksum occupies bytes 44 to 47, so it is left out of the bytes it covers.
constexpr std::size_t checksumAt = 44;

// Builds the standard reflected CRC-32 table for polynomial 0xEDB88320 at compile time. Entry i is
// i after eight shift-and-xor steps, so entry 0 is 0.
constexpr std::array<std::uint32_t, 256> MakeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr auto crcTable = MakeTable();

// Stores v least significant byte first: 0x01020304 becomes 04 03 02 01.
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

std::uint32_t Get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// why may be null. The result is always false, so a caller can write return Fail(...).
bool Fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// The file must hold at least the 48-byte header, or these spans would be out of range.
// ParseBackup checks the size first. The second Crc32 carries on from the first, so the result
// equals the CRC of bytes 0 to 43 followed by the record.
std::uint32_t ChecksumOf(std::span<const std::uint8_t> file) {
    const std::uint32_t crc = Crc32(file.first(checksumAt));
    return Crc32(file.subspan(backupHeaderSize), crc);
}

const char* GroupLabel(std::uint32_t group) {
    switch (group) {
        case diagframe::groupImei: return "IMEI";
        case diagframe::groupAdc: return "ADC";
        case diagframe::groupRadio: return "Radio";
    }
    // Unknown groups get an empty label; WriteBackupFile refuses them before building a name.
    return "";
}

// Only digits and hex letters go into a file name: the identity comes from the phone.
std::string NamePart(const std::string& identity) {
    // The identity must have 1 to 15 characters, all digits or lowercase a to f. "35a9" is kept,
    // while "ABC" and an empty identity become "unknown".
    if (identity.empty() || identity.size() >= backupIdentitySize) return "unknown";
    for (char ch : identity) {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return "unknown";
    }
    return identity;
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, so the loop cannot spin forever; EINTR retries
        // the same write.
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // The value is inverted on entry and on exit. Passing an earlier result as crc therefore
    // continues that CRC, and the default 0 starts a fresh one.
    crc = ~crc;
    for (std::uint8_t b : bytes) crc = crcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

const char* BackupExtension(std::uint32_t group) {
    switch (group) {
        case diagframe::groupImei: return ".ime";
        case diagframe::groupAdc: return ".pat";
        case diagframe::groupRadio: return ".rad";
    }
    return "";
}

std::vector<std::uint8_t> MakeBackup(std::uint32_t group, std::span<const std::uint8_t> record,
                                     const std::string& identity, std::time_t writtenAt) {
    // The file starts zero-filled, so the identity's padding and the checksum field start at zero.
    std::vector<std::uint8_t> file(backupHeaderSize + record.size(), 0);
    std::memcpy(file.data(), magic, sizeof magic);
    Put32(&file[8], formatVersion);
    Put32(&file[12], group);
    Put32(&file[16], std::uint32_t(record.size()));
    // At most 15 bytes are copied, so the 16-byte field keeps at least one NUL; an empty identity
    // leaves the field all zero.
    std::memcpy(&file[20], identity.data(), std::min(identity.size(), backupIdentitySize - 1));
    // The time is split into two 32-bit words: the low word at 36 and the high word at 40.
    const auto seconds = std::uint64_t(writtenAt);
    Put32(&file[36], std::uint32_t(seconds));
    Put32(&file[40], std::uint32_t(seconds >> 32));
    std::memcpy(file.data() + backupHeaderSize, record.data(), record.size());
    // The checksum comes last, because it covers every other byte of the file.
    Put32(&file[checksumAt], ChecksumOf(file));
    return file;
}

bool ParseBackup(std::span<const std::uint8_t> file, std::uint32_t group, std::span<std::uint8_t> record,
                 std::string* why) {
    // The size check comes before any field is read, so Get32 and ChecksumOf never run past the
    // end of a short file.
    if (file.size() < backupHeaderSize || std::memcmp(file.data(), magic, sizeof magic) != 0)
        return Fail(why, "not a backup file");
    if (Get32(&file[8]) != formatVersion) return Fail(why, "unknown backup format version");
    if (Get32(&file[12]) != group)
        return Fail(why, "backup of group " + std::to_string(Get32(&file[12])) + ", not " + std::to_string(group));
    // Both the header's size field and the real length must match the size the caller expects for
    // the record.
    if (Get32(&file[16]) != record.size() || file.size() != backupHeaderSize + record.size())
        return Fail(why, "backup of the wrong size");
    if (Get32(&file[checksumAt]) != ChecksumOf(file)) return Fail(why, "backup checksum mismatch: the file is damaged");
    std::memcpy(record.data(), file.data() + backupHeaderSize, record.size());
    return true;
}

bool WriteBackupFile(const std::filesystem::path& folder, std::uint32_t group, std::span<const std::uint8_t> record,
                     const std::string& identity, std::string* fileName, std::string* why) {
    // An empty extension marks an unknown group. No file is created for it.
    if (!*BackupExtension(group)) return Fail(why, "no backups of group " + std::to_string(group));
    // The header and the name use this one time value, so they agree.
    const std::time_t now = std::time(nullptr);
    const auto bytes = MakeBackup(group, record, identity, now);
    // The stamp takes the form %Y%m%d-%H%M%S in UTC, 15 characters, well within stamp[32].
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    const std::string stem = std::string(GroupLabel(group)) + "_" + NamePart(identity) + "_" + stamp + "_";

    // The bytes reach a backup's name only whole and flushed: they are
    // written under a hidden temporary name without a backup's extension and
    // then linked into place, so a full disk, the file size limit or a crash
    // never leaves a torn file that looks like a backup.
    const FileSizeLimitAsError sizeLimitAsError;
    std::filesystem::path temp;
    int fd = -1;
    // Each attempt's name adds the process id and the attempt number. O_EXCL turns a taken name
    // into EEXIST and a new attempt, and O_NOFOLLOW refuses a symbolic link at that path.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = folder / ("." + stem + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        // Any error other than EEXIST stops the loop, leaving errno for the message that follows.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Fail(why, "cannot create " + temp.string() + ": " + std::strerror(errno));
    const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    // errno is saved before close, which could overwrite it. It only matters when writing or
    // syncing failed.
    int code = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(temp.c_str());
        return Fail(why, "cannot write " + temp.string() + ": " + std::strerror(code));
    }

    // The counter tells apart backups written for the same group, identity and second, up to 1000
    // of them.
    for (int counter = 1; counter <= 1000; ++counter) {
        const std::string name = stem + std::to_string(counter) + BackupExtension(group);
        const std::filesystem::path path = folder / name;
        // Neither way replaces an earlier backup of the same second. A folder
        // without hard links (a FAT stick) still renames without replacing.
        bool placed = ::link(temp.c_str(), path.c_str()) == 0;
        // link fails with EEXIST on a taken name, so it never replaces a file; on success the
        // temporary name is removed and the file remains under its backup name.
        if (placed) {
            ::unlink(temp.c_str());
        } else if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
            // RENAME_NOREPLACE also fails with EEXIST on a taken name; a successful rename takes
            // the temporary name away.
            placed = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
        }
        if (placed) {
            if (fileName) *fileName = name;
            return true;
        }
        // The name is taken, so the temporary file is kept and the next counter is tried.
        if (errno == EEXIST) continue;
        code = errno;
        ::unlink(temp.c_str());
        return Fail(why, "cannot create " + path.string() + ": " + std::strerror(code));
    }
    ::unlink(temp.c_str());
    return Fail(why, "too many backups named " + stem + "*");
}

bool ReadBackupFile(const std::filesystem::path& path, std::uint32_t group, std::span<std::uint8_t> record,
                    std::string* why) {
    // No length limit applies here; the read below stops one byte past a good file's size.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(why, "cannot open " + path.string() + ": " + std::strerror(errno));
    // One byte more than a good file holds tells a longer file apart.
    std::vector<std::uint8_t> bytes(backupHeaderSize + record.size() + 1);
    // For a 160-byte record the read stops at 209 bytes. A file that fills all 209 is too long and
    // fails ParseBackup's length check.
    std::size_t got = 0;
    bool ok = true;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        // The read stops at end of file, at an error or when the buffer is full; EINTR retries.
        if (n <= 0) break;
        got += std::size_t(n);
    }
    const int code = errno;
    ::close(fd);
    if (!ok) return Fail(why, "cannot read " + path.string() + ": " + std::strerror(code));
    // The vector is cut to the bytes actually read, so a short file fails the exact-length check.
    bytes.resize(got);
    return ParseBackup(bytes, group, record, why);
}

}  // namespace sorbel
