#include "SerialPort.h"

#include "DeviceMap.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace benchory {
namespace {

constexpr std::int64_t nsPerMs = 1'000'000;

std::int64_t NowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

timespec ToTimespec(std::int64_t ns) {
    ns = std::max<std::int64_t>(ns, 0);
    return {time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
}

// Waits for events on fd until deadlineNs; returns the revents, 0 on time-out,
// -1 on a poll error other than an interruption.
int WaitFor(int fd, short events, std::int64_t deadlineNs) {
    for (;;) {
        pollfd p{fd, events, 0};
        timespec ts = ToTimespec(deadlineNs - NowNs());
        int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

bool SpeedFor(std::uint32_t baud, speed_t& speed) {
    static constexpr struct {
        std::uint32_t baud;
        speed_t speed;
    } table[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
                 {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
                 {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (auto e : table)
        if (e.baud == baud) {
            speed = e.speed;
            return true;
        }
    return false;
}

int QueuedOutput(int fd) {
    int queued = 0;
    // A node without an output queue count has nothing left to drain.
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

}  // namespace

SerialPort::SerialPort() : SerialPort(devicemap::DeviceMapRoot()) {}

SerialPort::SerialPort(std::filesystem::path deviceMapRoot) : deviceMapRoot_(std::move(deviceMapRoot)) {}

SerialPort::~SerialPort() {
    if (fd_ >= 0) Close();
}

std::int32_t SerialPort::Open(const std::string& portName, std::uint32_t baudRate,
                              std::uint32_t /*receiveQueue*/, std::uint32_t /*transmitQueue*/) {
    // The kernel sizes a terminal's queues itself, so the queue sizes have no
    // counterpart here.
    if (fd_ >= 0) return 0;
    auto node = devicemap::ResolveComName(deviceMapRoot_, portName);
    if (!node) return 0;
    int fd = ::open(node->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // flock keeps out every other opener, root included, who ignores TIOCEXCL.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !::isatty(fd) || ::ioctl(fd, TIOCEXCL) != 0) {
        ::close(fd);
        return 0;
    }
    fd_ = fd;

    termios tio{};
    speed_t speed{};
    if (::tcgetattr(fd_, &tio) != 0 || !SpeedFor(baudRate, speed)) {
        EndPort();
        return 0;
    }
    // Raw bytes, 8N1. Hardware flow control stays as the driver has it; the
    // line discipline's software flow control would swallow 0x11 and 0x13.
    tio.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                             IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~tcflag_t(OPOST);
    tio.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(fd_, TCSANOW, &tio) != 0) {
        EndPort();
        return 0;
    }
    if (!SetTimeouts(2000)) return 0;
    ::tcflush(fd_, TCIOFLUSH);
    return 1;
}

std::int32_t SerialPort::SetTimeouts(std::uint32_t readTotalMs) {
    if (fd_ < 0) return 0;
    readIntervalMs_ = 2;
    readTotalMs_ = readTotalMs;
    writeMultiplierMs_ = 1;
    writeConstantMs_ = 100;
    return 1;
}

std::int64_t SerialPort::Write(const void* buffer, std::size_t count) {
    if (fd_ < 0) return -1;
    ::tcflush(fd_, TCOFLUSH);
    const std::int64_t deadline =
        NowNs() + (std::int64_t(count) * writeMultiplierMs_ + writeConstantMs_) * nsPerMs;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd_, bytes + done, count - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            int ev = WaitFor(fd_, POLLOUT, deadline);
            if (ev == 0) break;  // time-out: a short count
            if (ev > 0 && (ev & POLLOUT)) continue;
        }
        EndPort();  // hang-up, device gone, or another error
        return -1;
    }
    // Wait until the bytes have left; what is still queued at the deadline
    // did not go out in time.
    for (;;) {
        int queued = QueuedOutput(fd_);
        if (queued <= 0) break;
        if (NowNs() >= deadline) {
            done -= std::min(done, std::size_t(queued));
            break;
        }
        timespec pause = ToTimespec(std::min<std::int64_t>(nsPerMs, deadline - NowNs()));
        ::nanosleep(&pause, nullptr);
    }
    return std::int64_t(done);
}

std::int64_t SerialPort::Read(void* buffer, std::size_t capacity) {
    if (fd_ < 0) return -1;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const std::int64_t start = NowNs();
    const bool hasTotal = readTotalMs_ != 0;
    const std::int64_t totalDeadline = start + std::int64_t(readTotalMs_) * nsPerMs;
    std::int64_t lastByte = 0;
    std::size_t got = 0;
    while (got < capacity) {
        std::int64_t deadline = hasTotal ? totalDeadline : INT64_MAX;
        if (got > 0 && readIntervalMs_ != 0)
            deadline = std::min(deadline, lastByte + std::int64_t(readIntervalMs_) * nsPerMs);
        if (NowNs() >= deadline) break;
        int ev = WaitFor(fd_, POLLIN, deadline);
        if (ev == 0) continue;  // the loop head sees the deadline
        if (ev > 0 && (ev & POLLIN)) {
            ssize_t n = ::read(fd_, bytes + got, capacity - got);
            if (n > 0) {
                got += std::size_t(n);
                lastByte = NowNs();
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // n == 0 on a non-blocking terminal is a hang-up, like EIO.
        }
        EndPort();
        return -1;
    }
    ::tcflush(fd_, TCIFLUSH);
    return std::int64_t(got);
}

std::int32_t SerialPort::Close() {
    if (fd_ < 0) return 0;
    // Output that a timed-out write left queued would make close() wait for it.
    if (QueuedOutput(fd_) > 0) ::tcflush(fd_, TCOFLUSH);
    ::ioctl(fd_, TIOCNXCL);
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 1 : 0;
}

void SerialPort::EndPort() {
    if (fd_ < 0) return;
    ::tcflush(fd_, TCOFLUSH);
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace benchory
