/*
 * Turns device paths into text relative to the root, and opens such text without leaving the root
 * folder. MapPhonePath splits on both kinds of slash, folds "." and "..", and checks each name
 * without touching a file. OpenBeneath opens the text under a root descriptor: it tries openat2
 * with RESOLVE_BENEATH first, and otherwise falls back to Walk, which resolves one name at a time
 * with O_NOFOLLOW and follows links by hand. Once openat2 reports ENOSYS, a process-wide flag
 * sends later calls straight to the walk.
 */
#include "PhonePath.h"

#include "rapi/Utf16.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace tavik::sim {
namespace {

constexpr std::size_t maxHostName = 255;  // NAME_MAX of Linux file systems
constexpr int maxLinks = 40;              // as the kernel's own limit

// Refuses control characters and < > : " |; '*' and '?' pass only when pattern is set, which
// MapPhonePath allows for the last name of a look-up.
bool ValidName(std::string_view name, bool pattern) {
    for (unsigned char c : name) {
        if (c < 0x20) return false;
        switch (c) {
        case '<': case '>': case ':': case '"': case '|':
            return false;
        case '*': case '?':
            if (!pattern) return false;
            break;
        default:
            break;
        }
    }
    return true;
}

// Splits on '/' and drops empty pieces, so "a//b/" and "/a/b" both give {"a","b"} and an empty
// text gives nothing; "." and ".." are kept for the caller to handle.
std::vector<std::string> Split(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Set once openat2 returns ENOSYS; relaxed ordering is enough, since a stale false only costs one
// more failing call.
std::atomic<bool> noOpenat2{false};

// Returns the descriptor, or -1 with errno from the kernel; EINTR and EAGAIN are retried. The mode
// goes along only when the flags create a file, because openat2 refuses a nonzero mode otherwise.
int Openat2(int rootFd, std::string_view relative, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // O_TMPFILE holds O_DIRECTORY's bit: only all of it means a temporary file.
    how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // An empty relative becomes "." so that the root itself is opened.
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    long fd;
    do {
        fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return static_cast<int>(fd);
}

// Owns every descriptor pushed and closes them all however the walk returns; fds[0] is the
// duplicate of the root, and top() is the folder the next name is looked up in.
struct FdStack {
    std::vector<int> fds;
    ~FdStack() {
        for (int fd : fds) ::close(fd);
    }
    int top() const { return fds.back(); }
};

// The same confinement without openat2: every folder is opened from the one
// before it with O_NOFOLLOW, links are read and their names put back in the
// queue, and ".." drops back to a descriptor already held instead of being
// looked up, so a rename elsewhere cannot lead it out. An absolute link that
// names a place inside the root goes on from the root's descriptor.
int Walk(int rootFd, std::string_view relative, int flags, mode_t mode) {
    // The root's absolute host path, read through its /proc entry, lets the walk recognise
    // absolute links that point inside the root; if it cannot be read, it stays empty and every
    // absolute link is refused.
    char rootText[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(rootFd);
    const ssize_t rootLength = ::readlink(self.c_str(), rootText, sizeof rootText);
    const std::string rootPath = rootLength > 0 && rootLength < static_cast<ssize_t>(sizeof rootText)
                                     ? std::string(rootText, static_cast<std::size_t>(rootLength))
                                     : std::string();
    FdStack stack;
    // A duplicate, so the stack can close it without closing the caller's rootFd.
    const int root = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (root < 0) return -1;
    stack.fds.push_back(root);
    std::vector<std::string> queue = Split(relative);
    std::reverse(queue.begin(), queue.end());  // back() is the next name
    // Nothing to resolve: the root itself is opened, with the create, exclusive, truncate and
    // no-follow bits removed.
    if (queue.empty()) return ::openat(stack.top(), ".", flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW), mode);
    int links = 0;
    while (!queue.empty()) {
        std::string name = std::move(queue.back());
        queue.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            // ".." at the root would leave it, so it fails with EXDEV; below the root it drops
            // back to the parent descriptor already held.
            if (stack.fds.size() == 1) {
                errno = EXDEV;
                return -1;
            }
            ::close(stack.top());
            stack.fds.pop_back();
            continue;
        }
        const bool last = queue.empty();
        char target[4096];
        // readlinkat succeeds only on a link, so n >= 0 marks the name as one; a link in the last
        // name under O_NOFOLLOW is left to the open below.
        const ssize_t n = ::readlinkat(stack.top(), name.c_str(), target, sizeof target);
        if (n >= 0 && !(last && (flags & O_NOFOLLOW))) {
            // More than 40 links, or a target that fills the whole buffer and so may be cut short,
            // fails with ELOOP.
            if (++links > maxLinks || static_cast<std::size_t>(n) == sizeof target) {
                errno = ELOOP;
                return -1;
            }
            std::string_view text(target, static_cast<std::size_t>(n));
            if (text.empty()) {
                errno = ENOENT;
                return -1;
            }
            if (text.front() == '/') {
                if (rootPath.empty() || rootPath == "/" ||
                    !(text == rootPath || (text.starts_with(rootPath) && text[rootPath.size()] == '/'))) {
                    errno = EXDEV;
                    return -1;
                }
                // The rest of the target is resolved from the root, so every folder descriptor
                // above the root is closed first.
                text.remove_prefix(rootPath.size());
                while (stack.fds.size() > 1) {
                    ::close(stack.top());
                    stack.fds.pop_back();
                }
            }
            auto parts = Split(text);
            // The target's names are pushed in reverse so that its first name is popped next,
            // ahead of any names that followed the link.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) queue.push_back(std::move(*it));
            if (parts.empty()) queue.push_back(".");
            continue;
        }
        if (last) {
            // O_NOFOLLOW: a link put here since readlinkat fails with ELOOP rather than being followed.
            int fd;
            do {
                fd = ::openat(stack.top(), name.c_str(), flags | O_NOFOLLOW, mode);
            } while (fd < 0 && errno == EINTR);
            return fd;
        }
        // Folders on the way are opened O_PATH without following, so a non-folder, or a link
        // swapped in since readlinkat, fails instead of being entered.
        const int next = ::openat(stack.top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        stack.fds.push_back(next);
    }
    // The path ended on ".." or "." or a link to a folder: open the folder reached.
    return ::openat(stack.top(), ".", flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW), mode);
}

}  // namespace

// Text after the last '/', or the whole text when it has none.
std::string PhonePath::name() const {
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// Text before the last '/', empty when the name sits in the root.
std::string PhonePath::folder() const {
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

int OpenBeneath(int rootFd, std::string_view relative, int flags, mode_t mode, Resolver resolver) {
    // Only the automatic resolver tries openat2, and only until the kernel has reported ENOSYS
    // once.
    if (resolver == Resolver::automatic && !noOpenat2.load(std::memory_order_relaxed)) {
        const int fd = Openat2(rootFd, relative, flags, mode);
        // EXDEV may be an absolute link that stays inside: the walk tells.
        if (fd >= 0 || (errno != ENOSYS && errno != EXDEV)) return fd;
        if (errno == ENOSYS) noOpenat2 = true;
    }
    return Walk(rootFd, relative, flags, mode);
}

PhonePath MapPhonePath(std::u16string_view cePath, LastName last) {
    PhonePath result;
    // A text that is not valid UTF-16 is refused before any splitting.
    const auto text = rapi::Utf16ToUtf8(cePath);
    if (!text) {
        result.error = ERROR_INVALID_NAME;
        return result;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text->size()) {
        // Both separators split the text; empty names and "." are dropped, so a leading or doubled
        // backslash is harmless. ".." removes the name before it and is refused at the root:
        // "a\..\b" gives "b", while "..\b" gets ERROR_ACCESS_DENIED.
        std::size_t end = text->find_first_of("\\/", start);
        if (end == std::string::npos) end = text->size();
        std::string part = text->substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) {
                result.error = ERROR_ACCESS_DENIED;
                return result;
            }
            parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Checked after folding, so a name removed by ".." is never checked. Only the last name of
        // a Pattern look-up may hold wildcards, and length is counted in UTF-8 bytes against 255.
        if (!ValidName(parts[i], last == LastName::Pattern && i + 1 == parts.size())) {
            result.error = ERROR_INVALID_NAME;
            return result;
        }
        if (parts[i].size() > maxHostName) {
            result.error = ERROR_FILENAME_EXCED_RANGE;
            return result;
        }
    }
    for (const auto& part : parts) {
        if (!result.relative.empty()) result.relative += '/';
        result.relative += part;
    }
    // An empty result, such as from "\" or "a\..", names the root itself.
    result.isRoot = parts.empty();
    return result;
}

}  // namespace tavik::sim
