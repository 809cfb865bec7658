// Socket plumbing shared by the remote-API client and server: an owned
// descriptor, framed reads and writes with deadlines, Unix socket set-up and
// the peer check. Every wait is a poll with a time-out; nothing spins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rapi {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

enum class IoStatus {
    Ok,
    Closed,     // the peer closed the connection (or reset it)
    Timeout,    // the deadline passed
    Cancelled,  // the cancel descriptor became readable
    Malformed,  // a frame announced a length out of bounds
    Error,      // any other failure of the socket
};

const char* IoStatusName(IoStatus status);

// Reads length-prefixed frames from a stream socket. The body stays valid
// until the next call. timeoutMs < 0 waits without limit; cancelFd >= 0 ends
// the wait as soon as it becomes readable.
class FrameReader {
public:
    FrameReader();
    IoStatus next(int fd, std::span<const std::uint8_t>& body, int timeoutMs, int cancelFd = -1);
    // The same on a blocking socket whose SO_RCVTIMEO bounds each wait: one
    // system call per frame where next() needs a poll as well.
    IoStatus nextBlocking(int fd, std::span<const std::uint8_t>& body);
    // True when bytes of a next frame are already buffered.
    bool pending() const { return end_ > start_; }

private:
    IoStatus fill(int fd, std::size_t needed, long long deadlineMs, int cancelFd, bool blocking = false);
    IoStatus take(int fd, std::span<const std::uint8_t>& body, long long deadlineMs, int cancelFd, bool blocking);
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Writes all bytes; never raises SIGPIPE.
IoStatus WriteAll(int fd, std::span<const std::uint8_t> data, int timeoutMs, int cancelFd = -1);

// Milliseconds of a monotonic clock, for deadlines.
long long NowMs();

// Waits until fd is readable (POLLIN), the deadline passes or cancelFd fires.
IoStatus WaitReadable(int fd, int timeoutMs, int cancelFd = -1);

// Sets SO_RCVTIMEO and SO_SNDTIMEO of fd.
bool SetSocketTimeouts(int fd, int timeoutMs);

// Connects to a Unix stream socket. Returns an invalid descriptor and sets
// errno when nothing listens there (ENOENT, ECONNREFUSED...).
UniqueFd ConnectUnix(const std::filesystem::path& path);

// True when the peer of a connected Unix socket runs as this user or as root.
bool PeerIsTrusted(int fd);

}  // namespace rapi
