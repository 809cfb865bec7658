/*
 * Unix stream sockets addressed by a path, for both the listening side and the connecting side.
 * ListenUnix and ConnectUnix both build their address through MakeAddress, which refuses a path
 * that would not fit. Every failure returns an invalid Fd and, when the caller passed a string,
 * the reason. PeerIsTrusted checks the credentials of a connected peer, and WriteAll keeps writing
 * until a whole buffer is out.
 */
#include "UnixSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavik::sim {
namespace {

// A null pointer means the caller wants no reason text.
void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool MakeAddress(const std::filesystem::path& path, sockaddr_un& addr, std::string* error) {
    const std::string& text = path.native();
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The kernel needs room for the terminating zero; a silently cut path
    // would bind or connect somewhere else.
    if (text.empty() || text.size() >= sizeof addr.sun_path) {
        SetError(error, "socket path too long (max " + std::to_string(sizeof addr.sun_path - 1) +
                            " bytes): " + text);
        return false;
    }
    // The memset above already left the terminating zero after the copied bytes.
    std::memcpy(addr.sun_path, text.data(), text.size());
    return true;
}

}  // namespace

Fd ListenUnix(const std::filesystem::path& path, std::string* error) {
    sockaddr_un addr;
    if (!MakeAddress(path, addr, error)) return {};

    struct stat st;
    // lstat does not follow links, so only a real socket file is removed; a link, even to a
    // socket, is an error. A missing path goes straight to bind.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            SetError(error, path.string() + " exists and is not a socket");
            return {};
        }
        if (::unlink(path.c_str()) != 0) {
            SetError(error, Errno("cannot remove stale socket " + path.string()));
            return {};
        }
    }

    // Non-blocking, so accepting on the listener never stalls its caller.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        SetError(error, Errno("socket"));
        return {};
    }
    // Linux gives the socket file the socket's own mode at bind: set it first,
    // so that the file is never open to others, not even for a moment.
    ::fchmod(fd.get(), 0600);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        SetError(error, Errno("bind " + path.string()));
        return {};
    }
    // The mode is set again on the file itself, since bind may not leave it at 0600; after a
    // failure the socket file is unlinked and the Fd closes the socket.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
        SetError(error, Errno("listen " + path.string()));
        ::unlink(path.c_str());
        return {};
    }
    return fd;
}

Fd ConnectUnix(const std::filesystem::path& path, std::string* error) {
    sockaddr_un addr;
    if (!MakeAddress(path, addr, error)) return {};
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        SetError(error, Errno("socket"));
        return {};
    }
    int rc;
    // An interrupted connect is tried again rather than reported.
    do {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetError(error, Errno("cannot connect to " + path.string()));
        return {};
    }
    return fd;
}

bool PeerIsTrusted(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    // A failed credential query counts as untrusted; the same effective user or root passes.
    return peer.uid == ::geteuid() || peer.uid == 0;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        // send with MSG_NOSIGNAL avoids SIGPIPE on sockets; other descriptors fall back to write,
        // which has no such guard.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A partial write leaves the rest for the next turn of the loop.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace tavik::sim
