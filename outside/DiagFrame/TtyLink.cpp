#include "TtyLink.h"

#include "DeviceMap.h"
#include "FrameCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace diagframe {
namespace {

std::int64_t NowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Waits for events until deadlineNs: the revents, 0 on time-out, -1 on error.
int WaitFor(int fd, short events, std::int64_t deadlineNs) {
    for (;;) {
        const std::int64_t left = std::max<std::int64_t>(deadlineNs - NowNs(), 0);
        timespec ts{time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
        pollfd p{fd, events, 0};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

struct ProgressHook {
    FrameProgressFn fn = nullptr;
    void* context = nullptr;
};

ProgressHook& Hook() {
    static thread_local ProgressHook hook;
    return hook;
}

void Report(bool sending, std::size_t done, std::size_t total) {
    const ProgressHook& hook = Hook();
    if (hook.fn && total > 0) hook.fn(hook.context, sending, std::min(done, total), total);
}

bool MakeRaw(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return false;
    // Raw 8N1 without software flow control, which would swallow 0x11 and 0x13.
    tio.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                             IXANY | INPCK);
    tio.c_oflag &= ~tcflag_t(OPOST);
    tio.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return ::cfsetispeed(&tio, B115200) == 0 && ::cfsetospeed(&tio, B115200) == 0 &&
           ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

void SetFrameProgress(FrameProgressFn fn, void* context) { Hook() = ProgressHook{fn, context}; }

TtyLink::~TtyLink() { close(); }

void TtyLink::fail(std::string why) { lastError_ = std::move(why); }

bool TtyLink::open(const std::filesystem::path& deviceMapRoot, std::string_view comName) {
    close();
    const auto node = benchory::devicemap::ResolveComName(deviceMapRoot, comName);
    if (!node) {
        fail("port " + std::string(comName) + " is not in the device map");
        return false;
    }
    const int fd = ::open(node->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open " + node->string() + ": " + std::strerror(errno));
        return false;
    }
    // flock keeps out every other opener, root included, who ignores TIOCEXCL.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !::isatty(fd) || ::ioctl(fd, TIOCEXCL) != 0) {
        // The exclusive mode, if any, is the holder's: leave it alone.
        fail("cannot take " + node->string() + ": " + std::strerror(errno));
        ::close(fd);
        return false;
    }
    if (!MakeRaw(fd)) {
        fail("cannot set up " + node->string() + ": " + std::strerror(errno));
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return false;
    }
    ::tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    return true;
}

void TtyLink::close() {
    if (fd_ < 0) return;
    // Output left queued by a failed exchange would make close() wait for it.
    ::tcflush(fd_, TCOFLUSH);
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
}

bool TtyLink::send(const std::vector<std::uint8_t>& frame, std::int64_t deadlineNs) {
    std::size_t done = 0;
    // What has left the output queue has gone on the line.
    auto reportSent = [&] {
        if (!Hook().fn) return;
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
        Report(true, done - std::min(done, std::size_t(queued)), frame.size());
    };
    while (done < frame.size()) {
        const ssize_t n = ::write(fd_, frame.data() + done, frame.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            reportSent();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            const int ev = WaitFor(fd_, POLLOUT, deadlineNs);
            if (ev > 0 && (ev & POLLOUT) && !(ev & (POLLHUP | POLLERR))) continue;
            fail(ev == 0 ? "time-out while sending" : "line dropped while sending");
            return false;
        }
        fail(std::string("cannot send: ") + std::strerror(errno));
        return false;
    }
    // The reply's deadline counts from the moment the request has left. A
    // device that stops taking data would hold tcdrain for good, so the
    // output queue is watched until the send deadline instead.
    for (;;) {
        int queued = 0;
        // A node without an output queue count has nothing left to drain.
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) {
            Report(true, frame.size(), frame.size());
            return true;
        }
        reportSent();
        const std::int64_t left = deadlineNs - NowNs();
        if (left <= 0) {
            // What is still queued would go out after the reply's deadline began.
            ::tcflush(fd_, TCOFLUSH);
            fail("time-out while the request was leaving");
            return false;
        }
        const std::int64_t step = std::min<std::int64_t>(left, 1'000'000);
        timespec pause{time_t(step / 1'000'000'000), long(step % 1'000'000'000)};
        ::nanosleep(&pause, nullptr);
    }
}

std::optional<Reply> TtyLink::awaitReply(std::uint8_t opcode, std::uint8_t sequence, std::int64_t deadlineNs) {
    FrameDecoder decoder(FrameDecoder::Mode::framesOnly);
    std::uint8_t buffer[512];
    for (;;) {
        const int ev = WaitFor(fd_, POLLIN, deadlineNs);
        if (ev == 0) {
            fail("no reply in time");
            return std::nullopt;
        }
        if (ev < 0 || !(ev & POLLIN)) {
            fail("line dropped");
            return std::nullopt;
        }
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            fail(n == 0 ? "line dropped" : std::string("cannot read: ") + std::strerror(errno));
            return std::nullopt;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (decoder.push(buffer[i]) != FrameDecoder::Status::frame) {
                if (i + 1 == n) Report(false, decoder.bytesTaken(), decoder.bytesAnnounced());
                continue;
            }
            Report(false, decoder.payload().size() + frameOverhead, decoder.payload().size() + frameOverhead);
            const auto reply = DecodeReply(decoder.payload());
            if (!reply) continue;  // a frame we cannot read is noise to us
            if (reply->opcode == badFrameReply) {
                fail("the phone could not read the request");
                return std::nullopt;
            }
            if (reply->opcode == opcode && reply->sequence == sequence) return reply;
            // A late reply to an earlier request: skip it.
        }
    }
}

std::optional<Reply> TtyLink::exchange(Request request, int timeoutMs) {
    if (fd_ < 0) {
        fail("the port is not open");
        return std::nullopt;
    }
    request.sequence = ++sequence_;
    const auto frame = EncodeFrame(EncodeRequest(request));
    if (frame.empty()) {
        fail("request too long");
        return std::nullopt;
    }
    // Whatever came in since the last exchange belongs to no request of ours.
    ::tcflush(fd_, TCIFLUSH);
    // A real line needs the frame's wire time to send it; a pty takes it at once.
    const std::int64_t sendDeadline = NowNs() + (std::int64_t(frame.size()) * 87 / 1000 + 1000) * 1'000'000;
    if (!send(frame, sendDeadline)) return std::nullopt;
    return awaitReply(std::uint8_t(request.opcode), request.sequence,
                      NowNs() + std::int64_t(std::max(timeoutMs, 0)) * 1'000'000);
}

}  // namespace diagframe
