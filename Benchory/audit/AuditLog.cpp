/*
 * Keeps the audit log, a JSON Lines file of one record per line, and works out where it lives.
 * AppendAudit fills in a missing id, time and station name. It then opens or creates the file
 * through OpenLog and MakeFolders and holds an exclusive flock while it checks the last byte,
 * writes the line, and either syncs or, on a failed write, truncates back to the old size.
 * AuditLogPath picks the path from BENCHORY_AUDIT_LOG, then XDG_STATE_HOME, then HOME or the
 * password database. CheckAuditLogWritable runs the same station-name and open steps without
 * writing, so a front end meets those failures before a write.
 */
#include "AuditLog.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace benchory {

namespace {

namespace fs = std::filesystem;

// Owns one descriptor and closes it on every return path; a negative value means there is none.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Returns false so that callers can write "return Fail(...)".
bool Fail(std::string* error, const std::string& what, int err) {
    if (error) *error = what + ": " + std::strerror(err);
    return false;
}

// Passing one byte less than the buffer keeps a zero at the end, so a truncated name is still
// terminated. A failure gives an empty name.
std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// Several stations may share one PC (a bench, a demo): $BENCHORY_STATION names
// this one on the line instead of the PC's host name.
constexpr std::size_t stationNameLimit = 64;

// When the variable is unset or empty, the host name is used, even an empty one. Otherwise the
// value must be at most 64 bytes, each from 0x20 to 0x7e: a tab, or a 65th byte, is refused and
// name is left unchanged.
bool StationName(std::string& name, std::string* error) {
    const char* station = std::getenv("BENCHORY_STATION");
    if (!station || !*station) {
        name = HostName();
        return true;
    }
    const std::string_view text(station);
    bool printable = text.size() <= stationNameLimit;
    for (unsigned char c : text) printable = printable && c >= 0x20 && c < 0x7f;
    if (!printable) {
        if (error)
            *error = "BENCHORY_STATION must be printable ASCII of at most " + std::to_string(stationNameLimit) +
                     " bytes";
        return false;
    }
    name = station;
    return true;
}

// Creates the log's folder (and its parents) closed to others, and makes the
// new entries durable, so a crash right after the first record keeps the file.
bool MakeFolders(const fs::path& folder, std::string* error) {
    // An empty parent means the current folder, which needs no creating.
    if (folder.empty()) return true;
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        return Fail(error, "cannot create the audit log folder " + folder.string(), ENOTDIR);
    }
    // Parents are made first, each with mode 0700. EEXIST is accepted because another process may
    // create the folder between the stat and the mkdir.
    if (!MakeFolders(folder.parent_path(), error)) return false;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Fail(error, "cannot create the audit log folder " + folder.string(), errno);
    return true;
}

// Syncing the folder makes a newly created entry durable; a failure here is ignored.
void SyncFolder(const fs::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

// Opens the log for appending, creating it (mode 0600) when missing.
int OpenLog(const fs::path& log, std::string* error) {
    // An empty path is what AuditLogPathFrom returns when it finds no home.
    if (log.empty()) {
        Fail(error, "no audit log path (neither BENCHORY_AUDIT_LOG nor a home folder is set)", ENOENT);
        return -1;
    }
    if (!MakeFolders(log.parent_path(), error)) return -1;
    // The file is opened without O_CREAT first, so the folder is synced only when the file is
    // really new.
    int fd = ::open(log.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(log.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) SyncFolder(log.parent_path());
    }
    if (fd < 0) {
        Fail(error, "cannot open the audit log " + log.string(), errno);
        return -1;
    }
    struct stat st{};
    // A folder, FIFO or device at the log's path is refused, even if it opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        Fail(error, "the audit log " + log.string() + " is not a regular file", EINVAL);
        return -1;
    }
    return fd;
}

// Loops over partial writes and retries on EINTR. A write of zero bytes is reported as EIO rather
// than being tried forever.
bool WriteAll(int fd, const char* data, std::size_t size, int& err) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) {
            err = EIO;
            return false;
        }
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

}  // namespace

// With auditLog null, xdgStateHome "state" (relative) and home "/home/op", the result is
// "/home/op/.local/state/benchory/audit.jsonl". An absolute "/var/st" gives
// "/var/st/benchory/audit.jsonl".
fs::path AuditLogPathFrom(const char* auditLog, const char* xdgStateHome, const char* home) {
    if (auditLog && *auditLog) return fs::path(auditLog);
    fs::path state;
    if (xdgStateHome && *xdgStateHome == '/') {
        state = xdgStateHome;
    } else if (home && *home) {
        state = fs::path(home) / ".local" / "state";
    } else {
        return {};
    }
    return state / "benchory" / "audit.jsonl";
}

fs::path AuditLogPath() {
    const char* home = std::getenv("HOME");
    // When HOME is unset or empty, the password database entry for the user gives the home folder.
    if (!home || !*home) {
        if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
    }
    return AuditLogPathFrom(std::getenv("BENCHORY_AUDIT_LOG"), std::getenv("XDG_STATE_HOME"), home);
}

bool AppendAudit(const fs::path& log, const AuditRecord& record, std::string* error) {
    // Works on a copy, so the caller's record stays unstamped.
    AuditRecord stamped = record;
    if (stamped.id.empty()) stamped.id = NewAuditWriteId();
    if (stamped.time.empty()) stamped.time = AuditTimeNow();
    if (stamped.host.empty() && !StationName(stamped.host, error)) return false;
    std::string line = AuditRecordToJson(stamped) + "\n";

    Fd fd(OpenLog(log, error));
    if (!fd) return false;
    // One writer at a time, so the check of the last byte and the append
    // belong together and a failed append can be taken back whole.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return Fail(error, "cannot lock the audit log " + log.string(), errno);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Fail(error, "cannot read the audit log " + log.string(), errno);
    // st_size is taken under the lock. It is both where the last byte is read and the length that
    // a failed write is cut back to.
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1)
            return Fail(error, "cannot read the audit log " + log.string(), errno ? errno : EIO);
        // A line torn by a crash stays a damaged line of its own.
        if (last != '\n') line.insert(line.begin(), '\n');
    }
    int err = 0;
    // On a failed write, ftruncate to the size seen under the lock removes the partial line,
    // including any newline added in front of it.
    if (!WriteAll(fd.get(), line.data(), line.size(), err)) {
        // Leave no half record behind: the earlier records end where they did.
        const bool undone = ::ftruncate(fd.get(), st.st_size) == 0;
        return Fail(error, "cannot write the audit log " + log.string() + (undone ? "" : " (a torn line remains)"),
                    err);
    }
    // The record counts as stored only once fsync succeeds.
    if (::fsync(fd.get()) != 0) return Fail(error, "cannot flush the audit log " + log.string(), errno);
    return true;
}

// getrandom may return fewer bytes than asked for, so it is called until all 16 are filled. EINTR
// is retried; any other failure stops the loop and the fallback below is used.
std::string NewAuditWriteId() {
    unsigned char bytes[16] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    if (got < sizeof bytes) {
        // No random source: time and process still keep ids apart on one PC.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // Two 64-bit values fill exactly the 16 bytes copied below, the nanosecond time and then
        // the process id.
        const std::uint64_t mix[2] = {std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec),
                                      std::uint64_t(::getpid())};
        std::memcpy(bytes, mix, sizeof bytes);
    }
    bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
    bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
    // 32 hex digits, 4 hyphens and the terminator make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

bool AppendAudit(const AuditRecord& record, std::string* error) { return AppendAudit(AuditLogPath(), record, error); }

// Neither locks nor writes; it only creates the folders and the empty file if they are missing.
bool CheckAuditLogWritable(const fs::path& log, std::string* error) {
    std::string station;
    if (!StationName(station, error)) return false;
    Fd fd(OpenLog(log, error));
    return bool(fd);
}

bool CheckAuditLogWritable(std::string* error) { return CheckAuditLogWritable(AuditLogPath(), error); }

}  // namespace benchory
