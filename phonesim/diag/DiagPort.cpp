#include "DiagPort.h"

#include "CommandFrameHandler.h"
#include "DeviceMap.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace tavik::sim {
namespace {

// One byte at 115200 baud, 8N1: ten bits.
constexpr std::int64_t byteTimeNs = 10LL * 1'000'000'000LL / 115200;
constexpr std::size_t bytesPerPiece = 11;  // what crosses the wire in 1 ms
constexpr int sendStallMs = 1000;

// Line noise: none of these is a handshake token or starts a mode reply.
constexpr std::uint8_t noise[] = {0xF3, 0x1C, 0x9E, 0x27, 0xB5, 0x6A, 0xD8, 0x03,
                                  0xE1, 0x5C, 0x8B, 0x34, 0xC7, 0x72, 0x0E, 0xA9};

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::int64_t NowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

class DiagPort::Session final : public DiagSession {
public:
    explicit Session(DiagPort& port) : port_(port) {}

    void send(std::span<const std::uint8_t> bytes) override {
        DiagFaults f = port_.faults();
        if (f.noReply || bytes.empty()) return;
        std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
        if (f.garbage)
            for (auto& b : out) b = noise[noiseAt_++ % sizeof noise];
        if (!f.limitTo115200) {
            writeAll(out);
            return;
        }
        // Each piece goes out when its last byte would have crossed the wire.
        // Pieces of 1 ms, like the frames of a USB serial adapter, keep a
        // short reply in one piece, so a busy machine cannot tear it apart.
        std::int64_t due = NowNs();
        std::span<const std::uint8_t> rest(out);
        while (!rest.empty()) {
            auto piece = rest.first(std::min(rest.size(), bytesPerPiece));
            due += byteTimeNs * std::int64_t(piece.size());
            if (!waitUntil(due) || !writeAll(piece)) return;
            rest = rest.subspan(piece.size());
        }
    }

    // Sleeps on the port's wake-up, so that a stop (unplug, restart) cuts
    // the line at once, between two pieces of a reply, as a pulled cable does.
    bool waitUntil(std::int64_t dueNs) override {
        while (port_.running_) {
            const std::int64_t left = dueNs - NowNs();
            if (left <= 0) return true;
            const timespec wait{time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
            pollfd p{port_.wake_, POLLIN, 0};
            if (::ppoll(&p, 1, &wait, nullptr) > 0) break;
        }
        return false;
    }

    DiagHost& host() override { return port_.host_; }
    DiagFaults faults() const override { return port_.faults(); }

private:
    // The master is non-blocking: a PC that reads nothing for a long time
    // costs the reply, not the phone's thread.
    bool writeAll(std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(port_.master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // A stop during a stall cuts the line too.
            pollfd p[2] = {{port_.master_, POLLOUT, 0}, {port_.wake_, POLLIN, 0}};
            if (n < 0 && errno == EAGAIN && ::poll(p, 2, sendStallMs) > 0) {
                if (p[1].revents) return false;
                continue;
            }
            port_.host_.log("diag: line stalled, " + std::to_string(bytes.size() - done) +
                            " bytes not sent");
            return false;
        }
        return true;
    }

    DiagPort& port_;
    std::size_t noiseAt_ = 0;
};

DiagPort::DiagPort(DiagHost& host, DiagPortOptions options)
    : host_(host), options_(std::move(options)), session_(std::make_unique<Session>(*this)) {
    dispatcher_.addHandler(std::make_unique<CommandFrameHandler>());
}

DiagPort::~DiagPort() { stop(); }

bool DiagPort::addHandler(std::unique_ptr<DiagHandler> handler) {
    if (running_ || !handler) return false;
    dispatcher_.addHandler(std::move(handler));
    return true;
}

bool DiagPort::start() {
    if (running_) return true;
    auto fail = [this](const std::string& why) {
        host_.log("diag: port not started: " + why);
        closeAll();
        return false;
    };
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return fail(ErrnoText("posix_openpt"));
    char name[PATH_MAX];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0)
        return fail(ErrnoText("pseudo-terminal set-up"));
    if (::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0)
        return fail(ErrnoText("fcntl"));
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return fail(ErrnoText(name));
    // Raw before the PC's first open, or the line would echo the phone's bytes.
    termios tio{};
    if (::tcgetattr(slave_, &tio) != 0) return fail(ErrnoText("tcgetattr"));
    ::cfmakeraw(&tio);
    if (::tcsetattr(slave_, TCSANOW, &tio) != 0) return fail(ErrnoText("tcsetattr"));
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return fail(ErrnoText("eventfd"));
    {
        std::lock_guard lock(mutex_);
        devicePath_ = name;
    }
    auto reg = benchory::devicemap::RegisterPort(host_.deviceMapRoot(), options_.valueName,
                                                 options_.comName, name);
    if (!reg) return fail(reg.error);
    registered_ = true;
    // Half a frame the cable cut off before an unplug or restart is not the
    // start of the next line's first frame.
    dispatcher_.clear();
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    host_.log("diag: port " + options_.comName + " on " + std::string(name));
    return true;
}

void DiagPort::stop() {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
        host_.log("diag: stop requested from the port's own thread; ignored");
        return;
    }
    if (!running_ && !thread_.joinable()) return;
    running_ = false;
    std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) host_.log(ErrnoText("diag: cannot wake the port"));
    if (thread_.joinable()) thread_.join();
    closeAll();
    host_.log("diag: port " + options_.comName + " gone");
}

void DiagPort::closeAll() {
    // The phone's end first: whoever has the port open sees the hang-up.
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    if (wake_ >= 0) ::close(wake_);
    master_ = slave_ = wake_ = -1;
    if (registered_) {
        auto r = benchory::devicemap::RemovePort(host_.deviceMapRoot(), options_.valueName);
        if (!r) host_.log("diag: " + r.error);
        registered_ = false;
    }
    std::lock_guard lock(mutex_);
    devicePath_.clear();
}

void DiagPort::serve() {
    std::uint8_t buf[4096];
    while (running_) {
        pollfd p[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            host_.log(ErrnoText("diag: poll"));
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) {
            if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                host_.log("diag: line hung up");
                return;
            }
            continue;
        }
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            host_.log(ErrnoText("diag: line read failed"));
            return;
        }
        std::size_t dropped = dispatcher_.feed({buf, std::size_t(n)}, *session_);
        if (dropped) host_.log("diag: dropped " + std::to_string(dropped) + " stray bytes");
    }
}

void DiagPort::setFaults(const DiagFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

DiagFaults DiagPort::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

std::string DiagPort::devicePath() const {
    std::lock_guard lock(mutex_);
    return devicePath_;
}

}  // namespace tavik::sim
