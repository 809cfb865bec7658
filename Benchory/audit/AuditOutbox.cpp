/*
 * Tracks which audit-log records have been passed on, using files beside the log. ".sent" lists
 * the sent ids, ".backoff" holds the pause before the next background try, and ".sending" is
 * locked by AuditSendLock. ReadAuditBacklog reads the log and drops records whose id is in
 * ".sent"; records with no id are only counted. After a send, MarkAuditSent appends the ids, and
 * NoteAuditSendWorked or NoteAuditSendFailed update the pause that AuditSendDue checks.
 */
#include "AuditOutbox.h"

#include "AuditReader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace benchory {

namespace {

namespace fs = std::filesystem;

// The length of the UUID text made by NewAuditWriteId; a line of any other length is not taken as
// an id.
constexpr std::size_t idLength = 36;
// Pauses run 5, 10, 20, 40, 80, 160 and then stay at 300 seconds.
constexpr long firstPauseSeconds = 5;
constexpr long longestPauseSeconds = 300;

// Appends to the whole file name: "audit.jsonl" becomes "audit.jsonl.sent", and any extension is
// kept.
fs::path Beside(const fs::path& log, const char* suffix) { return fs::path(log.native() + suffix); }

bool Fail(std::string* error, const std::string& what, int err) {
    if (error) *error = what + ": " + std::strerror(err);
    return false;
}

bool LockFd(int fd) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    return true;
}

// The back-off state: when the next background send may start, and the pause
// that was used.
struct Pause {
    long until = 0;
    long seconds = 0;
};

// A missing or unreadable file gives zeros, which means a send is due now and the next failure
// starts at 5 seconds.
Pause ReadPause(const fs::path& log) {
    Pause p;
    std::ifstream in(Beside(log, ".backoff"));
    if (in) in >> p.until >> p.seconds;
    if (!in) p = {};
    return p;
}

// Writes a temporary file and renames it over the old one, so a reader sees either the old pause
// or the new one. A failure leaves the old state.
void WritePause(const fs::path& log, const Pause& p) {
    const fs::path file = Beside(log, ".backoff");
    const fs::path temporary = Beside(log, ".backoff.new");
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << p.until << ' ' << p.seconds << '\n';
        if (!out) return;
    }
    std::error_code ec;
    fs::rename(temporary, file, ec);
}

}  // namespace

fs::path AuditSentPath(const fs::path& log) { return Beside(log, ".sent"); }

std::set<std::string> ReadAuditSentIds(const fs::path& log) {
    std::set<std::string> ids;
    std::ifstream in(AuditSentPath(log), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // a torn last line is not an id
        if (line.size() == idLength) ids.insert(line);
    }
    return ids;
}

// The flock keeps appends from several processes from mixing. As in AppendAudit, a torn last line
// is closed off before the new ids.
bool MarkAuditSent(const fs::path& log, const std::vector<std::string>& ids, std::string* error) {
    if (ids.empty()) return true;
    const fs::path path = AuditSentPath(log);
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(error, "cannot open " + path.string(), errno);
    std::string text;
    text.reserve(ids.size() * (idLength + 1) + 1);
    bool ok = LockFd(fd);
    struct stat st{};
    if (ok && ::fstat(fd, &st) == 0 && st.st_size > 0) {
        char last = '\n';
        // A line torn by a crash stays a line of its own.
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.push_back('\n');
    }
    for (const auto& id : ids) text += id + "\n";
    const char* data = text.data();
    std::size_t left = text.size();
    // Nothing is written when the lock could not be taken.
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = Fail(error, "cannot write " + path.string(), n < 0 ? errno : EIO);
            break;
        }
        data += n;
        left -= std::size_t(n);
    }
    if (ok && ::fsync(fd) != 0) ok = Fail(error, "cannot flush " + path.string(), errno);
    ::close(fd);
    return ok;
}

AuditBacklog ReadAuditBacklog(const fs::path& log) {
    AuditBacklog backlog;
    auto content = ReadAuditLog(log);
    if (!content.ok) {
        backlog.error = content.error;
        return backlog;
    }
    const auto sent = ReadAuditSentIds(log);
    for (auto& record : content.records) {
        if (record.id.empty())
            ++backlog.withoutId;
        else if (!sent.count(record.id))
            backlog.unsent.push_back(std::move(record));
    }
    backlog.ok = true;
    return backlog;
}

bool AuditSendDue(const fs::path& log) { return std::time(nullptr) >= ReadPause(log).until; }

void NoteAuditSendFailed(const fs::path& log) {
    Pause p = ReadPause(log);
    // A pause of 0 becomes 5; 160 becomes min(320, 300), which is 300.
    p.seconds = p.seconds <= 0 ? firstPauseSeconds : std::min(p.seconds * 2, longestPauseSeconds);
    p.until = long(std::time(nullptr)) + p.seconds;
    WritePause(log, p);
}

// Removing the file makes a send due at once and starts the next failure's pause at 5 again.
void NoteAuditSendWorked(const fs::path& log) {
    std::error_code ec;
    fs::remove(Beside(log, ".backoff"), ec);
}

// Blocks until it holds the exclusive lock on ".sending". fd_ is -1 when the open or the lock
// fails, and the lock is released when the destructor closes fd_.
AuditSendLock::AuditSendLock(const fs::path& log) {
    fd_ = ::open(Beside(log, ".sending").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && !LockFd(fd_)) {
        ::close(fd_);
        fd_ = -1;
    }
}

AuditSendLock::~AuditSendLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace benchory
