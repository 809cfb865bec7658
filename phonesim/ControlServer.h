// A control socket: accepts connections, frames request lines, hands each
// request to the handler and sends the replies back, without ever blocking
// the event loop. A connection may carry several requests, served in order;
// the emulator closes it once the client has ended its side and every reply
// has gone out. A socket may serve only some commands: the one handed to
// device programs takes nothing but a restart, so a program on the phone
// cannot stop the emulator or set its fault knobs.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ControlProtocol.h"
#include "Fd.h"

namespace tavik::sim {

class ControlHandler {
public:
    virtual ~ControlHandler() = default;
    // The reply to any request but wait-booted, which the server holds itself.
    virtual std::string handle(const Request& request) = 0;
    virtual bool booted() const = 0;
};

class ControlServer {
public:
    using Clock = std::chrono::steady_clock;

    // only: the commands this socket serves, every other one is refused;
    // empty: all of them.
    explicit ControlServer(ControlHandler& handler, std::vector<Command> only = {})
        : handler_(handler), only_(std::move(only)) {}
    ~ControlServer() { close(); }

    bool listen(const std::filesystem::path& path, std::string* error);

    // Sends what can still be sent, closes every connection and removes the
    // socket file.
    void close();

    // Appends the descriptors to watch; process gets them back with their
    // events, in the same order, before anything else changes the server.
    void addPollFds(std::vector<pollfd>& fds) const;
    void process(std::span<const pollfd> fds);

    // When a held wait-booted runs out.
    std::optional<Clock::time_point> nextDeadline() const;

    // Answers the held wait-booted requests that are now due.
    void checkWaits(Clock::time_point now);

private:
    struct Connection {
        Fd fd;
        std::string in;
        std::string out;
        bool waiting = false;
        std::int64_t waitMs = 0;
        Clock::time_point waitUntil;
        bool peerDone = false;
        bool broken = false;
        bool closing = false;  // reply the rest, then close
    };

    void accept();
    void receive(Connection& connection);
    void serve(Connection& connection);
    void send(Connection& connection);
    bool finished(const Connection& connection) const;
    bool serves(Command command) const;

    static constexpr std::size_t maxConnections = 32;

    ControlHandler& handler_;
    const std::vector<Command> only_;
    std::filesystem::path path_;
    Fd listener_;
    std::list<Connection> connections_;
};

}  // namespace tavik::sim
