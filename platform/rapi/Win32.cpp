/*
 * Emulates a small set of Win32 calls on Linux. Events, open files and searches are objects held
 * by shared_ptr in one process-wide HandleTable; each call looks its handle up with the type it
 * expects, so a handle of the wrong kind fails like an unknown one, and a thread still using an
 * object keeps it alive after it is closed. Events are non-blocking eventfds whose counter is kept
 * at 0 or 1, and waits poll them. Errors go to a per-thread lastError. Code page conversions run
 * through iconv between native-endian UTF-16 and the charset of CP_ACP or CP_UTF8.
 */
#include "rapi/Win32.h"

#include "rapi/HostFiles.h"
#include "rapi/RapiSocket.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace rapi::pc {
namespace {

// Per thread, so a failure on one thread never changes what GetLastError returns on another.
thread_local DWORD lastError = ERROR_SUCCESS;

// Returns FALSE so BOOL functions can fail in one statement; calls returning handles or counts
// call it and then return their own failure value.
BOOL Fail(DWORD error) {
    lastError = error;
    return FALSE;
}

struct Object {
    virtual ~Object() = default;
};

struct Event : Object {
    UniqueFd fd;
    bool manualReset = true;
};

struct File : Object {
    UniqueFd fd;
    DWORD access = 0;
};

// Holds no state: FindFirstFileA delivers its only result at once and the handle exists just to be
// passed to FindClose.
struct Search : Object {};

// Handle values step by 4 from 0x100, like Windows, and are never reused
// within a process run, so a stale handle cannot reach a newer object.
class HandleTable {
public:
    // Example: the first three handles are 0x100, 0x104 and 0x108; remove never hands an id back
    // for reuse.
    HANDLE add(std::shared_ptr<Object> object) {
        std::lock_guard lock(mutex_);
        const std::uintptr_t id = next_;
        next_ += 4;
        objects_.emplace(id, std::move(object));
        return reinterpret_cast<HANDLE>(id);
    }
    template <typename T>
    std::shared_ptr<T> get(HANDLE h) {
        std::lock_guard lock(mutex_);
        const auto it = objects_.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == objects_.end()) return nullptr;
        // A handle of another kind yields null, exactly as an unknown one does.
        return std::dynamic_pointer_cast<T>(it->second);
    }
    template <typename T>
    bool remove(HANDLE h) {
        // Declared before the lock guard, so it is destroyed after the mutex is released; the
        // object's destructor, such as a UniqueFd close, then runs without holding the table lock.
        std::shared_ptr<Object> doomed;  // destroyed outside the lock
        std::lock_guard lock(mutex_);
        const auto it = objects_.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == objects_.end() || !std::dynamic_pointer_cast<T>(it->second)) return false;
        doomed = std::move(it->second);
        objects_.erase(it);
        return true;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects_;
    std::uintptr_t next_ = 0x100;
};

HandleTable& Handles() {
    // A function-local static, built on first use.
    static HandleTable table;
    return table;
}

// --- code pages -------------------------------------------------------------

const char* WideCharset() {
    // Matches the in-memory byte order of char16_t, so converted bytes can be copied straight into
    // LPWSTR buffers.
    return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
}

// The environment's locale charset, read without touching the process locale.
std::string AnsiCharset() {
    static const std::string charset = [] {
        std::string name = "UTF-8";
        // The empty name takes LC_CTYPE from the environment, and newlocale leaves the process
        // locale unchanged; if it fails, the UTF-8 default stays.
        if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
            const char* cs = nl_langinfo_l(CODESET, loc);
            // The plain C locale calls itself ASCII; Linux names are UTF-8.
            if (cs && *cs && std::strcmp(cs, "ANSI_X3.4-1968") != 0) name = cs;
            freelocale(loc);
        }
        return name;
    }();
    return charset;
}

// Any other code page gives null, which both conversion calls reject with ERROR_INVALID_PARAMETER.
const char* CharsetOf(UINT codePage) {
    static const std::string ansi = AnsiCharset();
    if (codePage == CP_ACP) return ansi.c_str();
    if (codePage == CP_UTF8) return "UTF-8";
    return nullptr;
}

class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// Converts in to out; on a sequence that cannot be converted, skips skipUnit
// bytes of input (a whole UTF-16 unit or one byte) and emits replacement, or
// fails when replacement is empty. False also when iconv itself fails.
bool Convert(const char* to, const char* from, const std::string& in, std::size_t skipUnit,
             const std::string& replacement, std::string& out, bool* replaced) {
    Iconv cd(to, from);
    if (!cd.ok()) return false;
    out.clear();
    char* inPtr = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    std::vector<char> chunk(256);
    while (inLeft > 0) {
        char* outPtr = chunk.data();
        std::size_t outLeft = chunk.size();
        const std::size_t rc = iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft);
        // Whatever iconv produced before stopping is kept, whether it stopped on a full chunk, a
        // bad sequence or the end of input.
        out.append(chunk.data(), chunk.size() - outLeft);
        if (rc != static_cast<std::size_t>(-1)) continue;
        // E2BIG only means the 256-byte chunk filled up; the next round starts with an empty
        // chunk.
        if (errno == E2BIG) continue;
        // EINVAL is an incomplete sequence at the end of the input, handled like an invalid one.
        if (errno != EILSEQ && errno != EINVAL) return false;
        if (replacement.empty()) return false;
        out += replacement;
        if (replaced) *replaced = true;
        // A bad UTF-8 byte costs one byte, a lone surrogate one 2-byte unit; min keeps the skip
        // inside the remaining input.
        const std::size_t skip = std::min(skipUnit, inLeft);
        inPtr += skip;
        inLeft -= skip;
        // Resets the converter's shift state so conversion restarts cleanly after the skipped
        // bytes.
        iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
    return true;
}

// --- files ------------------------------------------------------------------

void FillFindData(const char* name, const struct stat& st, WIN32_FIND_DATAA* data) {
    std::memset(data, 0, sizeof(*data));
    // Each FILETIME splits the 64-bit value into its low and high 32 bits.
    data->dwFileAttributes = AttributesFromStat(st);
    auto fileTime = [](const timespec& ts) {
        const std::uint64_t t = FileTimeFromTimespec(ts);
        return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    };
    // The status change time stands in for creation time.
    data->ftCreationTime = fileTime(st.st_ctim);
    data->ftLastAccessTime = fileTime(st.st_atim);
    data->ftLastWriteTime = fileTime(st.st_mtim);
    const auto size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    // Copies at most MAX_PATH - 1 bytes; the memset leaves the last byte zero, so the name stays
    // terminated.
    std::strncpy(data->cFileName, name, MAX_PATH - 1);
}

}  // namespace

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD error) {
    lastError = error;
}

void Sleep(DWORD milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so an interrupted sleep resumes for the
    // remainder only.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
    // Security attributes and names are not supported, so any non-null one fails.
    if (attributes || name) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto event = std::make_shared<Event>();
    // Non-blocking, so draining an event that is not set reads EAGAIN instead of hanging.
    event->fd.reset(eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event->fd) {
        Fail(Win32ErrorFromErrno(errno));
        return nullptr;
    }
    event->manualReset = manualReset != FALSE;
    return Handles().add(std::move(event));
}

BOOL SetEvent(HANDLE h) {
    const auto event = Handles().get<Event>(h);
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    // The counter only needs to be non-zero; a second set must not pile up
    // signals that a single reset could not take back.
    std::uint64_t value = 0;
    if (::read(event->fd.get(), &value, sizeof(value)) < 0 && errno != EAGAIN) return Fail(ERROR_GEN_FAILURE);
    value = 1;
    if (::write(event->fd.get(), &value, sizeof(value)) != sizeof(value)) return Fail(ERROR_GEN_FAILURE);
    return TRUE;
}

BOOL ResetEvent(HANDLE h) {
    const auto event = Handles().get<Event>(h);
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    std::uint64_t value = 0;
    // EAGAIN means the event was already reset, which counts as success.
    if (::read(event->fd.get(), &value, sizeof(value)) < 0 && errno != EAGAIN) return Fail(ERROR_GEN_FAILURE);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    const auto event = Handles().get<Event>(h);
    if (!event) {
        lastError = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    // INFINITE maps to -1, an unlimited poll.
    const long long deadline = milliseconds == INFINITE ? -1 : NowMs() + milliseconds;
    for (;;) {
        int timeout = -1;
        if (deadline >= 0) timeout = static_cast<int>(std::max(0LL, deadline - NowMs()));
        pollfd p{event->fd.get(), POLLIN, 0};
        const int n = poll(&p, 1, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            lastError = Win32ErrorFromErrno(errno);
            return WAIT_FAILED;
        }
        if (n == 0) {
            if (timeout == 0) return WAIT_TIMEOUT;
            // A positive wait that found nothing recomputes the time left; WAIT_TIMEOUT needs a
            // zero-wait poll.
            continue;
        }
        // A manual-reset event stays set for other waiters because nothing is read.
        if (event->manualReset) return WAIT_OBJECT_0;
        // An auto-reset event releases one waiter: whoever takes the count.
        std::uint64_t value = 0;
        // If another waiter drained the counter first, this read fails with EAGAIN and the thread
        // polls again.
        if (::read(event->fd.get(), &value, sizeof(value)) == sizeof(value)) return WAIT_OBJECT_0;
    }
}

BOOL CloseHandle(HANDLE h) {
    // Only events and files are closed here; search handles fail and go through FindClose.
    if (Handles().remove<Event>(h) || Handles().remove<File>(h)) return TRUE;
    return Fail(ERROR_INVALID_HANDLE);
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    (void)shareMode;
    (void)securityAttributes;
    if (!fileName || templateFile) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (*fileName == '\0') {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool read = desiredAccess & GENERIC_READ;
    const bool write = desiredAccess & GENERIC_WRITE;
    // Neither access bit set opens the file read-only.
    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    if (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) flags |= O_NOFOLLOW;
    switch (creationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
        if (!write) {
            Fail(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        flags |= O_TRUNC;
        break;
    default:
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    struct stat before{};
    // Checked before open, since afterwards a file created by OPEN_ALWAYS or CREATE_ALWAYS cannot
    // be told from one that was already there.
    const bool existed = ::stat(fileName, &before) == 0;
    if (existed && S_ISDIR(before.st_mode)) {
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Applies only when the file is created; the process umask still clears bits as usual.
    const mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    auto file = std::make_shared<File>();
    int fd;
    do {
        fd = ::open(fileName, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Fail(Win32ErrorFromErrno(errno, fileName));
        return INVALID_HANDLE_VALUE;
    }
    file->fd.reset(fd);
    struct stat st{};
    // Checked again on the open descriptor in case a folder took the path after the stat;
    // returning drops the File, whose UniqueFd closes fd.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    file->access = desiredAccess;
    const bool reportExisting = creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
    // Success also sets the last error: ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS met
    // an existing file, else ERROR_SUCCESS.
    lastError = existed && reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    return Handles().add(std::move(file));
}

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD bytesToRead, DWORD* bytesRead, LPOVERLAPPED overlapped) {
    // Cleared first so the count reads 0 on every failure path where a pointer was given.
    if (bytesRead) *bytesRead = 0;
    if (!bytesRead || overlapped || (!buffer && bytesToRead > 0)) return Fail(ERROR_INVALID_PARAMETER);
    const auto file = Handles().get<File>(h);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (!(file->access & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
    ssize_t n;
    do {
        // A single read: fewer bytes than asked may come back, and 0 at the end of the file, still
        // with TRUE.
        n = ::read(file->fd.get(), buffer, bytesToRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(errno == EIO ? ERROR_READ_FAULT : Win32ErrorFromErrno(errno));
    *bytesRead = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD bytesToWrite, DWORD* bytesWritten, LPOVERLAPPED overlapped) {
    if (bytesWritten) *bytesWritten = 0;
    if (!bytesWritten || overlapped || (!buffer && bytesToWrite > 0)) return Fail(ERROR_INVALID_PARAMETER);
    const auto file = Handles().get<File>(h);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (!(file->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    const auto* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    // Loops over partial writes; on failure *bytesWritten reports what was written before the
    // error.
    while (done < bytesToWrite) {
        const ssize_t n = ::write(file->fd.get(), bytes + done, bytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *bytesWritten = done;
            return Fail(errno == EIO ? ERROR_WRITE_FAULT : Win32ErrorFromErrno(errno));
        }
        done += static_cast<DWORD>(n);
    }
    *bytesWritten = done;
    return TRUE;
}

BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags) {
    if (!existingFileName || !newFileName) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st{};
    // lstat, so a link at the target, even a dangling one, counts as existing.
    if (!(flags & MOVEFILE_REPLACE_EXISTING) && ::lstat(newFileName, &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
    if (::rename(existingFileName, newFileName) != 0) return Fail(Win32ErrorFromErrno(errno, newFileName));
    return TRUE;
}

BOOL DeleteFileA(LPCSTR fileName) {
    if (!fileName) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st{};
    if (::lstat(fileName, &st) != 0) return Fail(Win32ErrorFromErrno(errno, fileName));
    // lstat, so a link is removed itself and its target is left alone.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (::unlink(fileName) != 0) return Fail(Win32ErrorFromErrno(errno, fileName));
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR fileName) {
    if (!fileName) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st{};
    if (::stat(fileName, &st) != 0) {
        Fail(Win32ErrorFromErrno(errno, fileName));
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesFromStat(st);
}

HANDLE FindFirstFileA(LPCSTR fileName, WIN32_FIND_DATAA* findData) {
    if (!fileName || !findData) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string path(fileName);
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st{};
    if (!HasWildcard(name)) {
        // Without a wildcard the whole path is checked with stat, which follows links.
        if (::stat(fileName, &st) != 0) {
            Fail(Win32ErrorFromErrno(errno, fileName));
            return INVALID_HANDLE_VALUE;
        }
        FillFindData(name.c_str(), st, findData);
    } else {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) {
            Fail(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        std::vector<std::string> matches;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view entryName(entry->d_name);
            if (entryName != "." && entryName != ".." && WildcardMatch(name, entryName, false))
                matches.emplace_back(entryName);
        }
        ::closedir(dir);
        // Names are sorted byte by byte, so the first match is the same on every run.
        std::sort(matches.begin(), matches.end());
        bool found = false;
        for (const auto& match : matches) {
            const std::string full = (folder == "/" ? "" : folder) + "/" + match;
            // A match whose stat fails, for example one removed in between, is skipped for the
            // next one.
            if (::stat(full.c_str(), &st) == 0) {
                FillFindData(match.c_str(), st, findData);
                found = true;
                break;
            }
        }
        if (!found) {
            Fail(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
    }
    // Only the first match is reported; the returned handle carries no position.
    return Handles().add(std::make_shared<Search>());
}

BOOL FindClose(HANDLE h) {
    return Handles().remove<Search>(h) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount, LPWSTR wide,
                        int wideCount) {
    const char* charset = CharsetOf(codePage);
    if (!charset || !multiByte || multiByteCount == 0 || multiByteCount < -1 || wideCount < 0 ||
        (wideCount > 0 && !wide)) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t length =
        multiByteCount == -1 ? std::strlen(multiByte) + 1 : static_cast<std::size_t>(multiByteCount);
    const std::string in(multiByte, length);
    const char16_t replacementChar = u'\uFFFD';
    const std::string replacement = (flags & MB_ERR_INVALID_CHARS)
                                        ? std::string()
                                        : std::string(reinterpret_cast<const char*>(&replacementChar), 2);
    std::string out;
    if (!Convert(WideCharset(), charset, in, 1, replacement, out, nullptr)) {
        Fail(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    const std::size_t units = out.size() / 2;
    // A zero wideCount only asks for the needed size; nothing is written.
    if (wideCount == 0) return static_cast<int>(units);
    // Too small a buffer writes nothing and fails rather than truncating.
    if (units > static_cast<std::size_t>(wideCount)) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(wide, out.data(), units * 2);
    return static_cast<int>(units);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR multiByte,
                        int multiByteCount, LPCSTR defaultChar, BOOL* usedDefaultChar) {
    (void)flags;
    const char* charset = CharsetOf(codePage);
    if (usedDefaultChar) *usedDefaultChar = FALSE;
    if (!charset || !wide || wideCount == 0 || wideCount < -1 || multiByteCount < 0 ||
        (multiByteCount > 0 && !multiByte) ||
        (codePage == CP_UTF8 && (defaultChar || usedDefaultChar))) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::size_t units = static_cast<std::size_t>(wideCount);
    if (wideCount == -1) {
        units = 0;
        while (wide[units] != u'\0') ++units;
        // Counts the null terminator as one more unit, so it is converted as well.
        ++units;
    }
    const std::string in(reinterpret_cast<const char*>(wide), units * 2);
    // For UTF-8 an unconvertible unit becomes the bytes of U+FFFD; other charsets use defaultChar,
    // or '?' when it is null.
    const std::string replacement = codePage == CP_UTF8 ? "\xEF\xBF\xBD" : defaultChar ? defaultChar : "?";
    bool replaced = false;
    std::string out;
    if (!Convert(charset, WideCharset(), in, 2, replacement, out, &replaced)) {
        Fail(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (usedDefaultChar) *usedDefaultChar = replaced ? TRUE : FALSE;
    // A zero multiByteCount only asks for the needed byte count.
    if (multiByteCount == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<std::size_t>(multiByteCount)) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(multiByte, out.data(), out.size());
    return static_cast<int>(out.size());
}

}  // namespace rapi::pc
