/*
 * Implements the phone's file calls over plain POSIX descriptors. Every CE path first goes through
 * Map, which finds the phone root and turns the path into a host path below it. Files are then
 * opened and given a non-blocking flock: shared for readers, exclusive for writers, which is how
 * the phone's share rules are enforced. CopyFile writes a hidden sibling and renames it over the
 * target, so the target is replaced whole. Each failure records an errno-style code, a text and a
 * refused-path flag in thread-local state, which LastError, LastErrorText and LastErrorRefusedPath
 * read back until the next failure on that thread.
 */
#include "CeFile.h"

#include "CePath.h"
#include "CodePage.h"
#include "PhoneEnvironment.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ce {
namespace {

// Kept per thread, so failures on one thread never overwrite what another thread reads back.
// Successful calls leave these unchanged.
thread_local int lastError = 0;
thread_local std::string lastErrorText;
thread_local bool lastErrorRefused = false;

// Sets all three values together, so a plain I/O failure also clears a refused flag left by an
// earlier Map failure.
void Fail(int code, std::string text, bool refused = false) {
    lastError = code;
    lastErrorText = std::move(text);
    lastErrorRefused = refused;
}

void FailErrno(const std::string& what, std::u16string_view cePath) {
    // errno is copied before the message is built, because building the strings may change errno.
    const int code = errno;
    Fail(code, what + " " + Utf16ToUtf8Lossy(cePath) + ": " + std::strerror(code));
}

// Both failure paths report EACCES with the refused flag set, which is what LastErrorRefusedPath
// reports to callers. A missing phone root and a path leading out of it are therefore
// indistinguishable by code and differ only in the text.
std::optional<std::filesystem::path> Map(std::u16string_view cePath) {
    std::string error;
    const std::optional<std::filesystem::path> root = PhoneRoot(&error);
    if (!root) {
        Fail(EACCES, error, true);
        return std::nullopt;
    }
    std::optional<std::filesystem::path> path = MapCePath(*root, cePath, &error);
    if (!path) Fail(EACCES, error, true);
    return path;
}

bool Lock(int fd, int operation, std::u16string_view cePath) {
    int rc;
    do {
        // LOCK_NB makes a busy file fail at once rather than wait for its holder. The call is
        // retried only when a signal interrupts it.
        rc = ::flock(fd, operation | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    // A lock held elsewhere is reported as EBUSY with an "in use" text rather than the raw
    // EWOULDBLOCK, so callers can tell contention apart from other lock errors.
    if (errno == EWOULDBLOCK) {
        Fail(EBUSY, Utf16ToUtf8Lossy(cePath) + " is in use by another program");
    } else {
        FailErrno("cannot lock", cePath);
    }
    return false;
}

}  // namespace

int LastError() { return lastError; }
const std::string& LastErrorText() { return lastErrorText; }
bool LastErrorRefusedPath() { return lastErrorRefused; }

File File::OpenForRead(std::u16string_view cePath) {
    const std::optional<std::filesystem::path> path = Map(cePath);
    if (!path) return {};
    UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        FailErrno("cannot open", cePath);
        return {};
    }
    struct stat st {};
    // Opening a directory read-only succeeds on POSIX, so the descriptor is checked and errno is
    // set to EISDIR so that FailErrno reports it as an open failure.
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        FailErrno("cannot open", cePath);
        return {};
    }
    // The shared lock lets any number of readers in at once, but fails while a writer holds the
    // exclusive lock from CreateForWrite.
    if (!Lock(fd.get(), LOCK_SH, cePath)) return {};
    return File(std::move(fd));
}

File File::CreateForWrite(std::u16string_view cePath) {
    const std::optional<std::filesystem::path> path = Map(cePath);
    if (!path) return {};
    // Truncate only once the lock is ours, so a writer in the middle of its
    // work never sees its file emptied by another.
    UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
        FailErrno("cannot create", cePath);
        return {};
    }
    if (!Lock(fd.get(), LOCK_EX, cePath)) return {};
    if (::ftruncate(fd.get(), 0) != 0) {
        FailErrno("cannot empty", cePath);
        return {};
    }
    return File(std::move(fd));
}

std::optional<std::uint64_t> File::size() {
    struct stat st {};
    if (!fd_ || ::fstat(fd_.get(), &st) != 0) {
        // Without a descriptor EBADF is reported. Otherwise the errno left by fstat is used.
        Fail(fd_ ? errno : EBADF, std::string("cannot ask the file size: ") + std::strerror(fd_ ? errno : EBADF));
        return std::nullopt;
    }
    return std::uint64_t(st.st_size);
}

bool File::read(std::span<std::uint8_t> buffer, std::size_t& got) {
    got = 0;
    // Short reads are repeated until the buffer is full, so got is less than buffer.size() only at
    // end of file. For example, a 10-byte file read into a 16-byte buffer returns true with got
    // 10.
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd_.get(), buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno, std::string("cannot read: ") + std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        got += std::size_t(n);
    }
    return true;
}

bool File::write(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    // write may take only part of the data, so the loop continues from done until every byte is
    // written or a real error occurs. EINTR is retried.
    while (done < data.size()) {
        const ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno, std::string("cannot write: ") + std::strerror(errno));
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

bool File::rewind() {
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
        Fail(errno, std::string("cannot rewind: ") + std::strerror(errno));
        return false;
    }
    return true;
}

bool File::close() {
    if (!fd_) return true;
    // The descriptor is released before closing, so the File is invalid even if close fails, and a
    // second close() returns true without touching it.
    const int fd = fd_.release();
    if (::close(fd) != 0) {
        Fail(errno, std::string("cannot close: ") + std::strerror(errno));
        return false;
    }
    return true;
}

bool CopyFile(std::u16string_view from, std::u16string_view to) {
    File source = File::OpenForRead(from);
    // The source keeps its shared lock for the whole copy, so no writer can open it with
    // CreateForWrite until the copy is over.
    if (!source.valid()) return false;
    const std::optional<std::filesystem::path> target = Map(to);
    if (!target) return false;

    // A uniquely named sibling, created like any new file (mode from the umask).
    static std::atomic<unsigned> copies{0};
    std::string name = ".";
    // The name joins a leading dot, the target's name, the process id and a per-process counter.
    // Copying onto Echo.exe from process 4242 for the first time gives ".Echo.exe.4242.0.copy".
    // The pid keeps processes apart, and the atomic counter keeps threads and repeated copies
    // apart.
    name.append(target->filename().string()).append(".").append(std::to_string(::getpid()));
    name.append(".").append(std::to_string(copies++)).append(".copy");
    const std::string temp = (target->parent_path() / name).string();
    // The temporary file sits in the target's folder, so the later rename stays on one file
    // system. O_EXCL makes creation fail instead of reusing a file that is already there.
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out) {
        FailErrno("cannot create a copy of", to);
        return false;
    }
    bool ok = true;
    std::uint8_t buffer[16384];
    while (ok) {
        std::size_t got = 0;
        ok = source.read(buffer, got);
        // A read error has already been recorded by File::read. A read of zero bytes means the
        // source is fully copied.
        if (!ok || got == 0) break;
        std::size_t done = 0;
        while (ok && done < got) {
            const ssize_t n = ::write(out.get(), buffer + done, got - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                FailErrno("cannot write", to);
                ok = false;
            } else {
                done += std::size_t(n);
            }
        }
        // File::read fills the buffer unless the file has ended, so a short read means end of file
        // and saves one more read call.
        if (got < sizeof buffer) break;
    }
    // release() hands the descriptor over so that UniqueFd does not close it a second time. If
    // close fails, the descriptor is gone anyway and only the temporary file is left to remove.
    if (ok && ::close(out.release()) != 0) {
        FailErrno("cannot close", to);
        ok = false;
    }
    // rename replaces the target in one step, so readers see either the old file or the new one.
    // No fsync is done before it.
    if (ok && ::rename(temp.c_str(), target->c_str()) != 0) {
        FailErrno("cannot replace", to);
        ok = false;
    }
    // Every failure after the temporary file was created removes it, so no partial copy is left
    // beside the target.
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

bool DeleteFile(std::u16string_view cePath) {
    const std::optional<std::filesystem::path> path = Map(cePath);
    if (!path) return false;
    // unlink takes no lock, so a file that is open elsewhere can still be deleted.
    if (::unlink(path->c_str()) != 0) {
        FailErrno("cannot delete", cePath);
        return false;
    }
    return true;
}

}  // namespace ce
