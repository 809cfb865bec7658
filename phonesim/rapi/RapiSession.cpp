/*
 * Serves one client's Ce calls against the phone's file system. serve hands each decoded request
 * to its handler, which maps the device path, works through OpenBeneath relative to the root
 * descriptor opened at construction, and returns a Reply while filling a one-line log entry. Open
 * searches, files, processes and threads live in handles_ under numbers handed out by add and
 * bounded by handleLimit_. File handles keep their access, share mode, device, inode and bytes
 * written, which sharingAllows, isOpen and the write fault consult. Destroying the session
 * destroys every Handle still in the table.
 */
#include "RapiSession.h"

#include "PhonePath.h"
#include "rapi/HostFiles.h"
#include "rapi/Utf16.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace tavik::sim {
namespace {

using rapi::Reply;

// Appends " -> error N" to the log line already set by the handler, so a failed lookup with error
// 2 logs "CeGetFileAttributes \"x\" -> error 2"; value, data and find keep their defaults.
Reply Failure(rapi::Op op, DWORD error, std::string& log) {
    log += " -> error " + std::to_string(error);
    Reply reply;
    reply.op = op;
    reply.ok = false;
    reply.error = error;
    return reply;
}

// Only sets ok; each caller fills value, data, find or process itself after this returns.
Reply Success(rapi::Op op, std::string& log, const std::string& outcome = "ok") {
    log += " -> " + outcome;
    Reply reply;
    reply.op = op;
    reply.ok = true;
    return reply;
}

// Anything outside printable ASCII, including each half of a surrogate pair, becomes '?', so a
// one-unit "Ä.txt" is logged as "\"?.txt\"".
std::string Shown(const std::u16string& text) {
    std::string out = "\"";
    for (char16_t c : text) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return out + "\"";
}

// Maps a device path (text only); on refusal sets error.
bool Map(int root, const std::u16string& cePath, LastName last, PhonePath& out, DWORD& error) {
    // A negative root means the phone root could not be opened at construction; every path is then
    // refused as not found before any mapping.
    if (root < 0) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // The text mapping and its refusal code come from MapPhonePath; the last-name mode is passed
    // through unchanged.
    out = MapPhonePath(cePath, last);
    error = out.error;
    return error == ERROR_SUCCESS;
}

// The Win32 error for a failed open or look-up of path beneath the root.
DWORD ErrorAt(int root, const PhonePath& path, int error) {
    if (error == EXDEV) return ERROR_ACCESS_DENIED;  // a link leading out of the root
    // The missing piece is told apart by opening the containing folder: if it opens, only the last
    // name is absent (2, file not found); if not, a folder on the way is absent (3, path not
    // found).
    if (error == ENOENT) {
        rapi::UniqueFd folder(OpenBeneath(root, path.folder(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        return folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    return rapi::Win32ErrorFromErrno(error);
}

// stat() of a path beneath the root, links followed but only inside it.
bool StatBeneath(int root, const std::string& relative, struct stat& st) {
    // O_PATH needs no read permission on the target, so fstat also works on files the emulator
    // cannot read.
    rapi::UniqueFd fd(OpenBeneath(root, relative, O_PATH | O_CLOEXEC));
    return fd && ::fstat(fd.get(), &st) == 0;
}

rapi::FindData FindDataOf(const struct stat& st, std::u16string name) {
    rapi::FindData data;
    data.attributes = rapi::AttributesFromStat(st);
    data.creationTime = rapi::FileTimeFromTimespec(st.st_ctim);
    data.accessTime = rapi::FileTimeFromTimespec(st.st_atim);
    data.writeTime = rapi::FileTimeFromTimespec(st.st_mtim);
    // Folders report size 0; the oid is the inode number cut to 32 bits.
    data.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    data.oid = static_cast<DWORD>(st.st_ino);
    data.name = std::move(name);
    return data;
}

}  // namespace

RapiSession::RapiSession(RapiHost& host) : host_(host) {
    // Every later lookup is relative to this descriptor, not to the root's path; if the open fails
    // root_ stays negative and Map refuses every path.
    root_.reset(::open(host_.phoneRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // A file handle holds one descriptor, a started program two in the emulator.
        const auto soft = static_cast<std::size_t>(limit.rlim_cur);
        // If the soft limit exceeds reservedDescriptors by 200, usable is 200 and the limit
        // becomes 100; a margin of 20 still gives the floor of 16, and a very large limit is
        // capped at maxHandles. With no limit, or if getrlimit fails, handleLimit_ keeps its
        // initial value.
        const std::size_t usable = soft > reservedDescriptors ? soft - reservedDescriptors : 0;
        handleLimit_ = std::clamp<std::size_t>(usable / 2, 16, maxHandles);
    }
}

Reply RapiSession::serve(const rapi::Request& request, std::string& logLine) {
    // Any alternative not matched above reaches createProcess, which only compiles for
    // CreateProcessRequest, so each new request type needs its own branch here.
    return std::visit(
        [&](const auto& r) -> Reply {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, rapi::FindFirstFileRequest>) return findFirstFile(r, logLine);
            else if constexpr (std::is_same_v<T, rapi::FindCloseRequest>) return findClose(r, logLine);
            else if constexpr (std::is_same_v<T, rapi::GetFileAttributesRequest>) return getFileAttributes(r, logLine);
            else if constexpr (std::is_same_v<T, rapi::CreateFileRequest>) return createFile(r, logLine);
            else if constexpr (std::is_same_v<T, rapi::ReadFileRequest>) return readFile(r, logLine);
            else if constexpr (std::is_same_v<T, rapi::WriteFileRequest>) return writeFile(r, logLine);
            else if constexpr (std::is_same_v<T, rapi::CloseHandleRequest>) return closeHandle(r, logLine);
            else if constexpr (std::is_same_v<T, rapi::DeleteFileRequest>) return deleteFile(r, logLine);
            else return createProcess(r, logLine);
        },
        request);
}

rapi::WireHandle RapiSession::add(Handle handle) {
    // 0 is the refusal value. Numbers rise from next_ and are never reused; once the table holds
    // handleLimit_ entries or next_ reaches 0x7FFFFFFF, nothing is stored and the Handle taken by
    // value is destroyed on return, releasing its descriptor.
    if (handles_.size() >= handleLimit_ || next_ >= 0x7FFFFFFF) return 0;
    const rapi::WireHandle h = next_++;
    handles_.emplace(h, std::move(handle));
    return h;
}

RapiSession::Handle* RapiSession::find(rapi::WireHandle h, Kind kind) {
    const auto it = handles_.find(h);
    // A handle of another kind counts as absent, so passing a search handle to CeReadFile gives
    // ERROR_INVALID_HANDLE.
    return it != handles_.end() && it->second.kind == kind ? &it->second : nullptr;
}

bool RapiSession::sharingAllows(dev_t device, ino_t inode, DWORD access, DWORD share) const {
    // Matching is by device and inode, so two names reaching one file through a hard link conflict
    // too. Example: a held handle reads with share FILE_SHARE_READ only; a new GENERIC_WRITE
    // request fails at the write check, and a new read request with share 0 fails because the held
    // handle reads.
    for (const auto& [number, h] : handles_) {
        if (h.kind != Kind::File || h.device != device || h.inode != inode) continue;
        // Each side must allow what the other one does.
        if ((access & GENERIC_READ) && !(h.share & FILE_SHARE_READ)) return false;
        if ((access & GENERIC_WRITE) && !(h.share & FILE_SHARE_WRITE)) return false;
        if ((h.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
        if ((h.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return false;
    }
    return true;
}

// Counts only this session's file handles; deleteFile uses it to refuse removing a regular file
// the client still holds.
bool RapiSession::isOpen(dev_t device, ino_t inode) const {
    return std::any_of(handles_.begin(), handles_.end(), [&](const auto& entry) {
        return entry.second.kind == Kind::File && entry.second.device == device && entry.second.inode == inode;
    });
}

Reply RapiSession::findFirstFile(const rapi::FindFirstFileRequest& r, std::string& log) {
    constexpr auto op = rapi::Op::FindFirstFile;
    // log is assigned here and Failure or Success appends the outcome.
    log = "CeFindFirstFile " + Shown(r.path);
    PhonePath path;
    DWORD error;
    if (!Map(root_.get(), r.path, LastName::Pattern, path, error)) return Failure(op, error, log);
    if (path.isRoot) return Failure(op, ERROR_FILE_NOT_FOUND, log);  // the root has no name to report

    const std::string pattern = path.name();
    struct stat st{};
    std::u16string name;
    // Without a wildcard the name is reported as the request spelled it, not as it is stored on
    // disk.
    if (!rapi::HasWildcard(pattern)) {
        // A plain name may be a link: follow it, but only inside the root.
        if (!StatBeneath(root_.get(), path.relative, st)) return Failure(op, ErrorAt(root_.get(), path, errno), log);
        name = *rapi::Utf8ToUtf16(pattern);  // it came from UTF-16
    } else {
        const std::string folder = path.folder();
        const int folderFd = OpenBeneath(root_.get(), folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // fdopendir owns folderFd on success and closedir closes it; on failure errno is saved
        // before the descriptor is closed by hand, since close may change it.
        DIR* dir = folderFd < 0 ? nullptr : ::fdopendir(folderFd);
        if (!dir) {
            const int why = errno;
            if (folderFd >= 0) ::close(folderFd);
            return Failure(op, why == ENOENT || why == ENOTDIR ? ERROR_PATH_NOT_FOUND
                               : why == EXDEV              ? ERROR_ACCESS_DENIED
                                                           : rapi::Win32ErrorFromErrno(why), log);
        }
        // Matches are sorted bytewise before any is examined, so the reported entry does not
        // depend on readdir order: "b.txt" and "a.txt" matching "*.txt" report "a.txt".
        std::vector<std::string> matches;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view entryName(entry->d_name);
            if (entryName != "." && entryName != ".." && rapi::WildcardMatch(pattern, entryName, true))
                matches.emplace_back(entryName);
        }
        ::closedir(dir);
        std::sort(matches.begin(), matches.end());
        bool found = false;
        // A candidate is skipped if it is not valid UTF-8, exceeds maxPathUnits, or fails to stat
        // beneath the root; the first remaining one is reported. The search handle records no
        // position, so only this one entry is returned.
        for (const auto& match : matches) {
            // Only names the phone can show, and no link that leads outside.
            const auto wide = rapi::Utf8ToUtf16(match);
            if (!wide || wide->size() > rapi::maxPathUnits ||
                !StatBeneath(root_.get(), folder.empty() ? match : folder + "/" + match, st))
                continue;
            name = *wide;
            found = true;
            break;
        }
        if (!found) return Failure(op, ERROR_FILE_NOT_FOUND, log);
    }
    // The handle is added only after a match is found, so a failed search leaves nothing in the
    // table.
    Handle search;
    search.kind = Kind::Search;
    const rapi::WireHandle h = add(std::move(search));
    if (h == 0) return Failure(op, ERROR_TOO_MANY_OPEN_FILES, log);
    Reply reply = Success(op, log, "search " + std::to_string(h));
    reply.value = h;
    reply.find = FindDataOf(st, std::move(name));
    return reply;
}

Reply RapiSession::findClose(const rapi::FindCloseRequest& r, std::string& log) {
    log = "CeFindClose " + std::to_string(r.handle);
    if (!find(r.handle, Kind::Search)) return Failure(rapi::Op::FindClose, ERROR_INVALID_HANDLE, log);
    handles_.erase(r.handle);
    return Success(rapi::Op::FindClose, log);
}

Reply RapiSession::getFileAttributes(const rapi::GetFileAttributesRequest& r, std::string& log) {
    constexpr auto op = rapi::Op::GetFileAttributes;
    log = "CeGetFileAttributes " + Shown(r.path);
    PhonePath path;
    DWORD error;
    if (!Map(root_.get(), r.path, LastName::Resolve, path, error)) return Failure(op, error, log);
    struct stat st{};
    if (!StatBeneath(root_.get(), path.relative, st)) return Failure(op, ErrorAt(root_.get(), path, errno), log);
    Reply reply = Success(op, log);
    reply.value = rapi::AttributesFromStat(st);
    return reply;
}

Reply RapiSession::createFile(const rapi::CreateFileRequest& r, std::string& log) {
    constexpr auto op = rapi::Op::CreateFile;
    const char* accessName = (r.access & GENERIC_READ) && (r.access & GENERIC_WRITE) ? "read-write"
                             : (r.access & GENERIC_WRITE)                            ? "write"
                             : (r.access & GENERIC_READ)                             ? "read"
                                                                                     : "no-access";
    log = "CeCreateFile " + Shown(r.path) + " " + accessName + " disposition " + std::to_string(r.creation);
    // Relies on the Win32 dispositions being the contiguous values 1 to 5, from CREATE_NEW to
    // TRUNCATE_EXISTING.
    if (r.creation < CREATE_NEW || r.creation > TRUNCATE_EXISTING) return Failure(op, ERROR_INVALID_PARAMETER, log);
    const bool read = r.access & GENERIC_READ;
    const bool write = r.access & GENERIC_WRITE;
    const bool truncates = r.creation == CREATE_ALWAYS || r.creation == TRUNCATE_EXISTING;
    // Truncating needs write access; CREATE_ALWAYS truncates without that check.
    if (r.creation == TRUNCATE_EXISTING && !write) return Failure(op, ERROR_INVALID_PARAMETER, log);
    PhonePath path;
    DWORD error;
    if (!Map(root_.get(), r.path, LastName::Resolve, path, error)) return Failure(op, error, log);

    struct stat before{};
    // Links are followed inside the root, so existed describes the target; errno from a failed
    // stat is read before any other call can overwrite it.
    const bool existed = StatBeneath(root_.get(), path.relative, before);
    if (!existed) {
        if (errno != ENOENT) return Failure(op, ErrorAt(root_.get(), path, errno), log);
        // A dangling link is refused: creating through it would create its target.
        rapi::UniqueFd folder(OpenBeneath(root_.get(), path.folder(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat link{};
        if (folder && ::fstatat(folder.get(), path.name().c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode))
            return Failure(op, ERROR_ACCESS_DENIED, log);
    }
    if (existed) {
        if (!S_ISREG(before.st_mode)) return Failure(op, ERROR_ACCESS_DENIED, log);  // folders, devices, pipes
        if (r.creation == CREATE_NEW) return Failure(op, ERROR_FILE_EXISTS, log);
        // The read-only attribute holds whoever the emulator runs as.
        if ((rapi::AttributesFromStat(before) & FILE_ATTRIBUTE_READONLY) && (write || truncates))
            return Failure(op, ERROR_ACCESS_DENIED, log);
        // Sharing is checked only for files that already exist and only against this session's
        // handles.
        if (!sharingAllows(before.st_dev, before.st_ino, r.access, r.share))
            return Failure(op, ERROR_SHARING_VIOLATION, log);
    }
    // A request with neither read nor write opens read-only, yet readFile and writeFile still
    // refuse it, since they check the stored access bits.
    int flags = O_CLOEXEC | O_NONBLOCK | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    switch (r.creation) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: break;
    }
    // The read-only attribute only sets the mode of a file this call creates; an existing file
    // keeps its mode, and the process umask still applies.
    const mode_t mode = (r.flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    int fd;
    do {
        fd = OpenBeneath(root_.get(), path.relative, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Failure(op, ErrorAt(root_.get(), path, errno), log);
    Handle file;
    file.fd.reset(fd);
    struct stat st{};
    // Catches a name replaced between the stat above and the open, for example by a folder or a
    // pipe; file then goes out of scope and closes fd.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Failure(op, ERROR_ACCESS_DENIED, log);
    // Regular files never block; the flag only kept the open from hanging on a pipe.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.kind = Kind::File;
    file.access = r.access;
    file.share = r.share;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    const rapi::WireHandle h = add(std::move(file));
    if (h == 0) return Failure(op, ERROR_TOO_MANY_OPEN_FILES, log);
    Reply reply = Success(op, log, "handle " + std::to_string(h));
    reply.value = h;
    // As in Win32, success on an existing file with CREATE_ALWAYS or OPEN_ALWAYS also reports
    // ERROR_ALREADY_EXISTS (183) next to ok.
    if (existed && (r.creation == CREATE_ALWAYS || r.creation == OPEN_ALWAYS)) reply.error = ERROR_ALREADY_EXISTS;
    return reply;
}

Reply RapiSession::readFile(const rapi::ReadFileRequest& r, std::string& log) {
    constexpr auto op = rapi::Op::ReadFile;
    log = "CeReadFile " + std::to_string(r.handle) + " " + std::to_string(r.count) + " bytes";
    Handle* file = find(r.handle, Kind::File);
    if (!file) return Failure(op, ERROR_INVALID_HANDLE, log);
    if (!(file->access & GENERIC_READ)) return Failure(op, ERROR_ACCESS_DENIED, log);
    // The buffer is sized to the requested count; the loop stops only when it is full or at end of
    // file, so a short reply means the file ended.
    std::vector<std::uint8_t> data(r.count);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(file->fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Bytes already read are discarded; EIO becomes ERROR_READ_FAULT, other errors go through
        // Win32ErrorFromErrno.
        if (n < 0) return Failure(op, errno == EIO ? ERROR_READ_FAULT : rapi::Win32ErrorFromErrno(errno), log);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    Reply reply = Success(op, log, std::to_string(done));
    reply.data = std::move(data);
    return reply;
}

Reply RapiSession::writeFile(const rapi::WriteFileRequest& r, std::string& log) {
    constexpr auto op = rapi::Op::WriteFile;
    log = "CeWriteFile " + std::to_string(r.handle) + " " + std::to_string(r.data.size()) + " bytes";
    Handle* file = find(r.handle, Kind::File);
    if (!file) return Failure(op, ERROR_INVALID_HANDLE, log);
    if (!(file->access & GENERIC_WRITE)) return Failure(op, ERROR_ACCESS_DENIED, log);
    // The fault counts bytes per handle and is tested before writing, so a write that would cross
    // the limit fails whole. With limit 100 and 60 written, a 50-byte write fails with
    // ERROR_DISK_FULL and writes nothing, while a 40-byte one succeeds and reaches 100.
    const std::int64_t limit = host_.rapiFaults().failWriteAfterBytes;
    if (limit >= 0 && file->written + static_cast<std::int64_t>(r.data.size()) > limit)
        return Failure(op, ERROR_DISK_FULL, log);
    std::size_t done = 0;
    while (done < r.data.size()) {
        const ssize_t n = ::write(file->fd.get(), r.data.data() + done, r.data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Bytes written before the error still count, so the fault limit stays exact for later
            // writes.
            file->written += static_cast<std::int64_t>(done);
            return Failure(op, errno == EIO ? ERROR_WRITE_FAULT : rapi::Win32ErrorFromErrno(errno), log);
        }
        done += static_cast<std::size_t>(n);
    }
    file->written += static_cast<std::int64_t>(done);
    Reply reply = Success(op, log, std::to_string(done));
    // After the loop done equals the request's size.
    reply.value = static_cast<std::uint32_t>(done);
    return reply;
}

Reply RapiSession::closeHandle(const rapi::CloseHandleRequest& r, std::string& log) {
    log = "CeCloseHandle " + std::to_string(r.handle);
    const auto it = handles_.find(r.handle);
    // Searches end with CeFindClose only, as in Windows.
    if (it == handles_.end() || it->second.kind == Kind::Search)
        return Failure(rapi::Op::CloseHandle, ERROR_INVALID_HANDLE, log);
    // Erasing destroys the Handle, which closes a file's descriptor; process and thread handles
    // just leave the table.
    handles_.erase(it);
    return Success(rapi::Op::CloseHandle, log);
}

Reply RapiSession::deleteFile(const rapi::DeleteFileRequest& r, std::string& log) {
    constexpr auto op = rapi::Op::DeleteFile;
    log = "CeDeleteFile " + Shown(r.path);
    PhonePath path;
    DWORD error;
    if (!Map(root_.get(), r.path, LastName::Keep, path, error)) return Failure(op, error, log);
    if (path.isRoot) return Failure(op, ERROR_ACCESS_DENIED, log);
    // The folder is held open: the name is looked at and removed in the same one.
    rapi::UniqueFd folder(OpenBeneath(root_.get(), path.folder(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return Failure(op, errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorAt(root_.get(), path, errno), log);
    const std::string name = path.name();
    struct stat st{};
    // AT_SYMLINK_NOFOLLOW makes the link itself the thing examined and removed, never its target.
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Failure(op, ErrorAt(root_.get(), path, errno), log);
    // Tested after the lookup, so with this fault a missing name still reports not found.
    if (host_.rapiFaults().refuseDeletion) return Failure(op, ERROR_ACCESS_DENIED, log);
    // Folders, devices and pipes are refused; a link is removed whatever its target's attributes.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return Failure(op, ERROR_ACCESS_DENIED, log);
    if (S_ISREG(st.st_mode) && (rapi::AttributesFromStat(st) & FILE_ATTRIBUTE_READONLY))
        return Failure(op, ERROR_ACCESS_DENIED, log);
    if (S_ISREG(st.st_mode) && isOpen(st.st_dev, st.st_ino)) return Failure(op, ERROR_SHARING_VIOLATION, log);
    // Flag 0 removes non-folders only, and the name is resolved in the same folder descriptor that
    // fstatat used.
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return Failure(op, ErrorAt(root_.get(), path, errno), log);
    return Success(op, log);
}

Reply RapiSession::createProcess(const rapi::CreateProcessRequest& r, std::string& log) {
    constexpr auto op = rapi::Op::CreateProcess;
    log = "CeCreateProcess " + Shown(r.application) + " " + Shown(r.commandLine);
    PhonePath path;
    DWORD error;
    // The application must resolve beneath the root to a regular file, and the command line must
    // convert from UTF-16, before the host is asked.
    if (!Map(root_.get(), r.application, LastName::Resolve, path, error)) return Failure(op, error, log);
    struct stat st{};
    if (!StatBeneath(root_.get(), path.relative, st)) return Failure(op, ErrorAt(root_.get(), path, errno), log);
    if (!S_ISREG(st.st_mode)) return Failure(op, ERROR_ACCESS_DENIED, log);
    const auto commandLine = rapi::Utf16ToUtf8(r.commandLine);
    if (!commandLine) return Failure(op, ERROR_INVALID_PARAMETER, log);
    if (host_.rapiFaults().refuseProgramStart) return Failure(op, ERROR_ACCESS_DENIED, log);
    // Room for both the process and the thread handle is checked before the program starts, so a
    // started program is not left unreported for want of table space.
    if (handles_.size() + 2 > handleLimit_) return Failure(op, ERROR_TOO_MANY_OPEN_FILES, log);
    std::uint32_t processId = 0;
    // The host gets the phone root joined with the confined relative path; its nonzero result is
    // returned to the client unchanged as the Win32 error.
    const std::uint32_t started = host_.startProgram(host_.phoneRoot() / path.relative, *commandLine, processId);
    if (started != 0) return Failure(op, started, log);
    Reply reply = Success(op, log, "process " + std::to_string(processId));
    Handle process;
    process.kind = Kind::Process;
    Handle thread;
    thread.kind = Kind::Thread;
    reply.process.process = add(std::move(process));
    reply.process.thread = add(std::move(thread));
    reply.process.processId = processId;
    reply.process.threadId = processId;  // the main thread of a Linux process has its id
    return reply;
}

}  // namespace tavik::sim
