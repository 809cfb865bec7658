/*
 * Runs a non-blocking control socket inside the caller's poll loop. Each round, addPollFds gives
 * the listener and one descriptor per connection, and process takes the poll results back. It
 * reads input, frames and answers complete lines through the handler, writes what it can, accepts
 * new connections and drops finished ones. A held wait-booted stops further requests on its
 * connection until checkWaits answers it, and nextDeadline tells the caller how long poll may
 * sleep.
 */
#include "ControlServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "UnixSocket.h"

namespace tavik::sim {

bool ControlServer::listen(const std::filesystem::path& path, std::string* error) {
    listener_ = ListenUnix(path, error);
    if (!listener_) return false;
    path_ = path;
    return true;
}

void ControlServer::close() {
    // Each connection gets one non-blocking attempt to flush its replies; whatever does not fit is
    // lost when the list is cleared.
    for (auto& connection : connections_) send(connection);
    connections_.clear();
    // Guarded by the listener, so a second close, as from the destructor after an explicit one,
    // does not unlink again.
    if (listener_) {
        listener_.reset();
        ::unlink(path_.c_str());
    }
}

void ControlServer::addPollFds(std::vector<pollfd>& fds) const {
    fds.push_back({listener_.get(), POLLIN, 0});
    for (const auto& connection : connections_) {
        short events = 0;
        // A connection that has ended its side or is closing is not asked for input, but poll
        // still reports POLLHUP and POLLERR for it.
        if (!connection.peerDone && !connection.closing) events |= POLLIN;
        if (!connection.out.empty()) events |= POLLOUT;
        fds.push_back({connection.fd.get(), events, 0});
    }
}

void ControlServer::process(std::span<const pollfd> fds) {
    if (fds.empty()) return;
    // fds[0] is the listener, and entries from 1 on follow connections_ in list order as
    // addPollFds put them; accepting only after this loop keeps new connections from being paired
    // with another connection's events.
    std::size_t index = 1;
    for (auto& connection : connections_) {
        if (index >= fds.size()) break;
        const short events = fds[index++].revents;
        if (events & (POLLIN | POLLHUP | POLLERR)) receive(connection);
        // serve runs even without events, so input already buffered is framed every round.
        serve(connection);
        if (events & POLLOUT || !connection.out.empty()) send(connection);
    }
    if (fds[0].revents & POLLIN) accept();
    // Removal comes last, so the indices above stay valid for the whole round.
    connections_.remove_if([this](const Connection& c) { return finished(c); });
}

std::optional<ControlServer::Clock::time_point> ControlServer::nextDeadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& connection : connections_) {
        if (connection.waiting && (!next || connection.waitUntil < *next)) next = connection.waitUntil;
    }
    return next;
}

void ControlServer::checkWaits(Clock::time_point now) {
    const bool booted = handler_.booted();
    for (auto& connection : connections_) {
        if (!connection.waiting) continue;
        // Once booted, every held wait is answered ok, even before its deadline.
        if (booted) {
            connection.out += OkReply();
        } else if (now >= connection.waitUntil) {
            connection.out += ErrorReply("not booted within " + std::to_string(connection.waitMs) + " ms");
        } else {
            continue;
        }
        connection.waiting = false;
        // After the answer, serve takes up any requests queued behind the wait on the same
        // connection.
        serve(connection);
        send(connection);
    }
    connections_.remove_if([this](const Connection& c) { return finished(c); });
}

void ControlServer::accept() {
    for (;;) {
        Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        // Stops at the first accept4 that returns no descriptor, so every pending connection is
        // taken in one round.
        if (!fd) return;
        Connection connection;
        connection.fd = std::move(fd);
        // The socket's mode keeps others out; this holds even if the folder
        // or the socket were opened up by hand.
        if (!PeerIsTrusted(connection.fd.get())) {
            connection.out = ErrorReply("refused: another user");
            connection.closing = true;
            // A refused connection is not added to the list, so its error gets one non-blocking
            // send.
            send(connection);
            continue;
        }
        if (connections_.size() >= maxConnections) {
            connection.out = ErrorReply("too many connections");
            connection.closing = true;
            send(connection);
            continue;  // dropped: a busy emulator does not queue without bound
        }
        connections_.push_back(std::move(connection));
    }
}

void ControlServer::receive(Connection& connection) {
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(connection.fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            // Input after closing is read and dropped, so it does not pile up.
            if (!connection.closing) connection.in.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            connection.peerDone = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            connection.broken = true;
        }
        return;
    }
}

void ControlServer::serve(Connection& connection) {
    while (!connection.waiting && !connection.closing && !connection.broken) {
        const auto end = connection.in.find('\n');
        std::string line;
        if (end != std::string::npos) {
            line = connection.in.substr(0, end);
            connection.in.erase(0, end + 1);
        } else if (connection.in.size() > maxRequestLength + 1) {
            connection.out += ErrorReply("request too long");
            connection.in.clear();
            connection.closing = true;  // the rest of that line cannot be told apart from a request
            return;
        } else if (connection.peerDone && !connection.in.empty()) {
            line = std::move(connection.in);  // a last request without its line end
            connection.in.clear();
        } else {
            return;
        }

        std::string error;
        const auto request = ParseRequest(line, &error);
        if (!request) {
            connection.out += ErrorReply(error);
        } else if (!serves(request->command)) {
            connection.out += ErrorReply("'" + std::string(CommandWord(request->command)) +
                                         "' is not served on this socket");
        } else if (request->command == Command::waitBooted) {
            if (handler_.booted()) {
                connection.out += OkReply();
            } else {
                // The wait is held on the connection rather than blocking the loop; the serve loop
                // stops until checkWaits clears waiting.
                connection.waiting = true;
                connection.waitMs = request->waitMs;
                connection.waitUntil = Clock::now() + std::chrono::milliseconds(request->waitMs);
            }
        } else {
            connection.out += handler_.handle(*request);
        }
    }
}

void ControlServer::send(Connection& connection) {
    while (!connection.out.empty() && !connection.broken) {
        const ssize_t n =
            ::send(connection.fd.get(), connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            connection.out.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) connection.broken = true;
            return;
        }
    }
}

bool ControlServer::serves(Command command) const {
    return only_.empty() || std::find(only_.begin(), only_.end(), command) != only_.end();
}

bool ControlServer::finished(const Connection& connection) const {
    // A broken connection is dropped even with replies still unsent.
    if (connection.broken) return true;
    if (!connection.out.empty() || connection.waiting) return false;
    // Otherwise it lives until its replies are out and no wait is held, then ends when marked
    // closing or when the peer has ended with no input left.
    return connection.closing || (connection.peerDone && connection.in.empty());
}

}  // namespace tavik::sim
