// The phone's side of the remote API: listens on a Unix socket and serves
// the Ce calls of one client at a time on the phone's root folder.
//
// - Every connection is greeted at once with the phone's state: answering,
//   booting (RapiHost::rapiAnswering() is false), busy (another client is
//   served: this one is closed, not queued) or refused (another user).
// - Requests are served in order on the server's own thread; a malformed or
//   oversized message, a client that stalls mid-message or vanishes, a phone
//   that stops answering, or the dropConnection fault closes that client
//   only, together with every handle it held.
// - A client that sends nothing for longer than the idle time-out (ten
//   minutes unless set otherwise) is dropped, so that a forgotten connection
//   does not hold the only client place for ever.
// - A client holds at most RapiSession::handleLimit() handles; when accept
//   fails for want of descriptors, the listener rests a while instead of
//   being polled again at once.
// - The RapiHost is called from the server's thread: its methods must be
//   safe to call from there while the emulator runs.
#pragma once

#include "RapiHost.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace tavik::sim {

class RapiServer {
public:
    RapiServer(RapiHost& host, std::filesystem::path socketPath);
    ~RapiServer();
    RapiServer(const RapiServer&) = delete;

    static constexpr std::chrono::milliseconds defaultIdleTimeout{10 * 60 * 1000};
    // How long the listener rests after accept ran out of descriptors.
    static constexpr std::chrono::milliseconds acceptBackoff{250};

    // Takes effect for the clients that connect after the call.
    void setIdleTimeout(std::chrono::milliseconds timeout) { idleTimeoutMs_ = timeout.count(); }

    RapiServer& operator=(const RapiServer&) = delete;

    // Creates the socket with mode 0600 and starts serving. Fails when the
    // path is too long for a socket, is not a socket, or a live server holds
    // it; a stale socket left by a crash is replaced.
    bool start(std::string* error = nullptr);

    // Closes the client and the socket and removes the socket file.
    void stop();

    // Closes the current client, if any (the phone was unplugged or reboots).
    void disconnectClient();

    bool running() const { return thread_.joinable(); }
    const std::filesystem::path& socketPath() const { return socketPath_; }

private:
    struct State;
    void run();

    RapiHost& host_;
    std::filesystem::path socketPath_;
    std::unique_ptr<State> state_;
    std::thread thread_;
    std::atomic<long long> idleTimeoutMs_{defaultIdleTimeout.count()};
};

}  // namespace tavik::sim
