#include "RapiServer.h"

#include "RapiSession.h"
#include "rapi/RapiProtocol.h"
#include "rapi/RapiSocket.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavik::sim {
namespace {

using rapi::IoStatus;
using rapi::UniqueFd;

// A client that has begun a message must finish it within this time.
constexpr int messageTimeoutMs = 5000;
// A reply or greeting that cannot be delivered within this time is dropped.
constexpr int sendTimeoutMs = 5000;
// How often an idle server looks whether the phone still answers.
constexpr int idleCheckMs = 100;
// How often a busy server looks for a stop and for new connections.
constexpr int busyCheckMs = 50;

std::string Describe(const std::filesystem::path& path, const char* what) {
    return path.string() + ": " + what;
}

}  // namespace

struct RapiServer::State {
    UniqueFd listener;
    UniqueFd wake;  // eventfd: stop or drop requested
    std::atomic<bool> stopping{false};
    std::atomic<bool> dropRequested{false};
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
};

RapiServer::RapiServer(RapiHost& host, std::filesystem::path socketPath)
    : host_(host), socketPath_(std::move(socketPath)) {}

RapiServer::~RapiServer() {
    stop();
}

bool RapiServer::start(std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (running()) return fail(Describe(socketPath_, "server already running"));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& native = socketPath_.native();
    if (native.empty() || native.size() >= sizeof(addr.sun_path))
        return fail(Describe(socketPath_, "path too long for a socket"));
    std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);

    struct stat st{};
    if (::lstat(native.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(Describe(socketPath_, "exists and is not a socket"));
        if (rapi::ConnectUnix(socketPath_)) return fail(Describe(socketPath_, "another server is listening"));
        ::unlink(native.c_str());  // left behind by a server that died
    }

    auto state = std::make_unique<State>();
    state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    state->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!state->wake || !state->listener) return fail(Describe(socketPath_, std::strerror(errno)));
    // The socket inode takes this mode at bind, so no other user ever sees it open.
    ::fchmod(state->listener.get(), 0600);
    if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return fail(Describe(socketPath_, std::strerror(errno)));
    if (::chmod(native.c_str(), 0600) != 0 || ::listen(state->listener.get(), 8) != 0 ||
        ::lstat(native.c_str(), &st) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(native.c_str());
        return fail(Describe(socketPath_, why.c_str()));
    }
    state->socketDevice = st.st_dev;
    state->socketInode = st.st_ino;
    state_ = std::move(state);
    thread_ = std::thread(&RapiServer::run, this);
    host_.log("rapi: listening on " + socketPath_.string());
    return true;
}

void RapiServer::stop() {
    if (!state_) return;
    state_->stopping = true;
    const std::uint64_t one = 1;
    if (::write(state_->wake.get(), &one, sizeof(one)) != sizeof(one)) {
        // Cannot fail on a fresh eventfd; the loop also looks at the flag.
    }
    if (thread_.joinable()) thread_.join();
    // Remove the socket only if it is still ours, not a successor's.
    struct stat st{};
    if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == state_->socketDevice &&
        st.st_ino == state_->socketInode)
        ::unlink(socketPath_.c_str());
    state_.reset();
    host_.log("rapi: stopped");
}

void RapiServer::disconnectClient() {
    if (!state_) return;
    state_->dropRequested = true;
    const std::uint64_t one = 1;
    if (::write(state_->wake.get(), &one, sizeof(one)) != sizeof(one)) {
        // Cannot fail on a fresh eventfd; the loop also looks at the flag.
    }
}

void RapiServer::run() {
    State& st = *state_;
    UniqueFd client;
    std::optional<RapiSession> session;
    rapi::FrameReader reader;
    std::vector<std::uint8_t> frame;
    long long lastHeard = 0;         // when the client last sent a request
    long long idleLimit = 0;         // its idle time-out
    long long listenerRestsUntil = 0;  // after accept ran out of descriptors
    auto listening = [&] { return rapi::NowMs() >= listenerRestsUntil; };

    auto drop = [&](const std::string& why) {
        if (!client) return;
        client.reset();
        session.reset();  // closes every handle the client held
        reader = rapi::FrameReader();
        host_.log("rapi: client dropped (" + why + ")");
    };

    // Answers one received request; false when the client had to go.
    auto answer = [&](IoStatus status, std::span<const std::uint8_t> body) {
        if (status != IoStatus::Ok) {
            drop(rapi::IoStatusName(status));
            return false;
        }
        const auto request = rapi::DecodeRequest(body);
        if (!request) {
            drop("malformed request");
            return false;
        }
        if (!host_.rapiAnswering()) {
            drop("phone not answering");
            return false;
        }
        if (host_.rapiFaults().dropConnection) {
            drop("dropConnection fault");
            return false;
        }
        lastHeard = rapi::NowMs();
        std::string logLine;
        const rapi::Reply reply = session->serve(*request, logLine);
        host_.log("rapi: " + logLine);
        if (!rapi::EncodeReply(reply, frame)) {
            drop("reply out of bounds");
            return false;
        }
        const IoStatus sent = rapi::WriteAll(client.get(), frame, sendTimeoutMs, -1);
        if (sent != IoStatus::Ok) {
            drop(rapi::IoStatusName(sent));
            return false;
        }
        return true;
    };

    // Serves a client as long as it keeps sending. Its next request is
    // awaited in recv itself, which saves a poll per request; the wake-up and
    // the listener are looked at every busyCheckMs, and when the client
    // falls silent the main loop takes over again.
    auto serveBusy = [&]() {
        long long nextCheck = rapi::NowMs() + busyCheckMs;
        while (client) {
            std::span<const std::uint8_t> body;
            IoStatus status = reader.nextBlocking(client.get(), body);
            if (status == IoStatus::Timeout) {
                if (!reader.pending()) return;
                // A message has begun: it gets its full time, but a stop still ends the wait.
                status = reader.next(client.get(), body, messageTimeoutMs, st.wake.get());
                if (status == IoStatus::Cancelled) return;
            }
            if (!answer(status, body)) return;
            if (rapi::NowMs() >= nextCheck) {
                nextCheck = rapi::NowMs() + busyCheckMs;
                pollfd others[2] = {{st.wake.get(), POLLIN, 0},
                                    {listening() ? st.listener.get() : -1, POLLIN, 0}};
                if (::poll(others, 2, 0) != 0) return;
            }
        }
    };

    auto greet = [&](UniqueFd fd, rapi::PhoneState state) {
        const auto greeting = rapi::EncodeGreeting(state);
        if (rapi::WriteAll(fd.get(), greeting, sendTimeoutMs, -1) != IoStatus::Ok) return UniqueFd();
        return fd;
    };

    while (!st.stopping) {
        // A negative descriptor is left out by poll: a resting listener.
        pollfd fds[3] = {{st.wake.get(), POLLIN, 0},
                         {listening() ? st.listener.get() : -1, POLLIN, 0},
                         {client.get(), POLLIN, 0}};
        const int n = ::poll(fds, client ? 3 : 2, idleCheckMs);
        if (n < 0 && errno != EINTR) {
            host_.log(std::string("rapi: poll failed: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t value;
            while (::read(st.wake.get(), &value, sizeof(value)) > 0) {
            }
        }
        if (st.stopping) break;
        if (st.dropRequested.exchange(false)) drop("disconnected by the phone");
        if (client && !host_.rapiAnswering()) drop("phone not answering");
        if (client && rapi::NowMs() - lastHeard > idleLimit) drop("idle for too long");

        // The client first: a departing client must free its place before a
        // newcomer is told that the phone is busy.
        if (client && fds[2].revents != 0) serveBusy();
        if (fds[1].revents & POLLIN) {
            UniqueFd fd(::accept4(st.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd) {
                // The connection stays queued; polling again at once would only spin.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    listenerRestsUntil = rapi::NowMs() + acceptBackoff.count();
                    host_.log(std::string("rapi: cannot accept a client: ") + std::strerror(errno));
                }
                continue;
            }
            rapi::PhoneState state = rapi::PhoneState::Answering;
            if (!rapi::PeerIsTrusted(fd.get())) state = rapi::PhoneState::Refused;
            else if (client) state = rapi::PhoneState::Busy;
            else if (!host_.rapiAnswering()) state = rapi::PhoneState::Booting;
            fd = greet(std::move(fd), state);
            if (state != rapi::PhoneState::Answering) {
                if (state != rapi::PhoneState::Booting)
                    host_.log(std::string("rapi: client refused (") +
                              (state == rapi::PhoneState::Busy ? "busy" : "another user") + ")");
                continue;  // closes it
            }
            if (!fd || !rapi::SetSocketTimeouts(fd.get(), busyCheckMs)) continue;
            client = std::move(fd);
            session.emplace(host_);
            lastHeard = rapi::NowMs();
            idleLimit = idleTimeoutMs_.load();
            host_.log("rapi: client connected");
        }
    }
    drop("server stopping");
}

}  // namespace tavik::sim
