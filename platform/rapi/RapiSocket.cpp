/*
 * Implements the socket layer over non-blocking waits: each wait is a poll on the socket,
 * optionally paired with a cancel descriptor, bounded by an absolute deadline on the NowMs clock
 * so that retries after EINTR or partial transfers share one time budget. FrameReader keeps one
 * buffer of maxFrameSize bytes with unread bytes between start_ and end_; take reads a header,
 * asks BodyLength for the body size, then reads the body and returns a span into that buffer.
 * WriteAll sends without blocking and polls for POLLOUT between partial sends. ConnectUnix,
 * SetSocketTimeouts and PeerIsTrusted set up and check a Unix stream connection.
 */
#include "rapi/RapiSocket.h"

#include "rapi/RapiProtocol.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace rapi {
namespace {

// Turns an absolute deadline into a poll timeout: a negative deadline means no limit (-1), a past
// one clamps to 0. With deadlineMs 5000 and NowMs 4200 the result is 800.
int Remaining(long long deadlineMs) {
    if (deadlineMs < 0) return -1;
    const long long left = deadlineMs - NowMs();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// -1 marks an unlimited wait; any other value is an absolute time on the NowMs clock, so repeated
// waits draw on the same budget.
long long DeadlineFrom(int timeoutMs) {
    return timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
}

// Waits for events on fd; Ok when they came, else why not.
IoStatus Wait(int fd, short events, long long deadlineMs, int cancelFd) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int timeout = Remaining(deadlineMs);
        // The cancel slot is always built but only passed to poll when cancelFd >= 0, since nfds
        // is 1 otherwise.
        const int n = poll(fds, cancelFd >= 0 ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoStatus::Error;
        }
        // Cancellation wins over readiness: if both fire in the same poll the caller sees
        // Cancelled.
        if (cancelFd >= 0 && (fds[1].revents & POLLIN)) return IoStatus::Cancelled;
        if (fds[0].revents & POLLNVAL) return IoStatus::Error;
        // Let the caller's read or write find out what a hang-up or error means.
        if (fds[0].revents != 0) return IoStatus::Ok;
        // A timeout is reported only after a poll with zero wait found nothing; a positive wait
        // that returns empty loops and recomputes the time left.
        if (n == 0 && timeout == 0) return IoStatus::Timeout;
    }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Self-move is skipped; otherwise reset closes the descriptor held before taking over the
    // other's.
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

const char* IoStatusName(IoStatus status) {
    switch (status) {
    case IoStatus::Ok: return "ok";
    case IoStatus::Closed: return "closed by peer";
    case IoStatus::Timeout: return "timed out";
    case IoStatus::Cancelled: return "cancelled";
    case IoStatus::Malformed: return "malformed frame";
    case IoStatus::Error: return "socket error";
    }
    return "?";
}

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 12 s and 345678901 ns give 12345 ms; sub-millisecond parts are dropped.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

IoStatus WaitReadable(int fd, int timeoutMs, int cancelFd) {
    return Wait(fd, POLLIN, DeadlineFrom(timeoutMs), cancelFd);
}

FrameReader::FrameReader() : buffer_(maxFrameSize) {}

IoStatus FrameReader::fill(int fd, std::size_t needed, long long deadlineMs, int cancelFd, bool blocking) {
    // Enough unread bytes are already buffered from an earlier recv, so no system call is made.
    if (end_ - start_ >= needed) return IoStatus::Ok;
    // Keep the frame being assembled at the front so that a whole frame fits.
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    while (end_ < needed) {
        // Asks for all free room in the buffer, so bytes of following frames may arrive too; they
        // stay between start_ and end_ for the next call, which pending() reports.
        const ssize_t n = ::recv(fd, buffer_.data() + end_, buffer_.size() - end_, blocking ? 0 : MSG_DONTWAIT);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return IoStatus::Closed;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET || errno == EPIPE) return IoStatus::Closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::Error;
        // A blocking socket reports EAGAIN only when its SO_RCVTIMEO expires, so this is a
        // time-out, not a reason to poll.
        if (blocking) return IoStatus::Timeout;  // SO_RCVTIMEO ran out
        const IoStatus waited = Wait(fd, POLLIN, deadlineMs, cancelFd);
        if (waited != IoStatus::Ok) return waited;
    }
    return IoStatus::Ok;
}

IoStatus FrameReader::next(int fd, std::span<const std::uint8_t>& body, int timeoutMs, int cancelFd) {
    return take(fd, body, DeadlineFrom(timeoutMs), cancelFd, false);
}

IoStatus FrameReader::nextBlocking(int fd, std::span<const std::uint8_t>& body) {
    return take(fd, body, -1, -1, true);
}

IoStatus FrameReader::take(int fd, std::span<const std::uint8_t>& body, long long deadline, int cancelFd,
                           bool blocking) {
    IoStatus status = fill(fd, frameHeaderSize, deadline, cancelFd, blocking);
    if (status != IoStatus::Ok) return status;
    // The header must lie wholly in the buffer before BodyLength reads it; an empty result means
    // the announced length is refused.
    const auto length = BodyLength(std::span(buffer_.data() + start_, frameHeaderSize));
    if (!length) return IoStatus::Malformed;
    status = fill(fd, frameHeaderSize + *length, deadline, cancelFd, blocking);
    if (status != IoStatus::Ok) return status;
    // The span points into buffer_, which the next fill may compact or overwrite, so it is valid
    // only until the next call.
    body = std::span<const std::uint8_t>(buffer_.data() + start_ + frameHeaderSize, *length);
    start_ += frameHeaderSize + *length;
    // Resetting both indexes once everything is consumed lets the next fill skip the memmove.
    if (start_ == end_) start_ = end_ = 0;
    return IoStatus::Ok;
}

IoStatus WriteAll(int fd, std::span<const std::uint8_t> data, int timeoutMs, int cancelFd) {
    const long long deadline = DeadlineFrom(timeoutMs);
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT keeps each
        // send from blocking past the deadline.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET) return IoStatus::Closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::Error;
        const IoStatus waited = Wait(fd, POLLOUT, deadline, cancelFd);
        if (waited != IoStatus::Ok) return waited;
    }
    return IoStatus::Ok;
}

bool SetSocketTimeouts(int fd, int timeoutMs) {
    // Example: 2500 ms becomes 2 s and 500000 µs.
    const timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

UniqueFd ConnectUnix(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& native = path.native();
    // The path plus its terminating null must fit sun_path; an empty path is refused the same way.
    if (native.empty() || native.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // errno is kept across the close so the caller sees why connect failed.
        const int saved = errno;
        fd.reset();
        errno = saved;
    }
    return fd;
}

bool PeerIsTrusted(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // SO_PEERCRED gives the credentials of the connected peer process; a failed or short answer
    // counts as untrusted.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
    return cred.uid == ::geteuid() || cred.uid == 0;
}

}  // namespace rapi
