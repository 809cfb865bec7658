/*
 * Asks the emulator to restart the phone over a Unix stream socket. It connects, sends the line
 * "reboot", then reads until a newline, the end of the connection, more than 256 bytes or the
 * deadline. It succeeds only when the reply's first line starts with "ok"; every failure returns
 * false with a message in *error when one is given.
 */
#include "Restart.h"

#include "PhoneEnvironment.h"
#include "UniqueFd.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace ce {
namespace {

bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

}  // namespace

bool RequestRestart(const std::filesystem::path& controlSocket, std::string* error, int timeoutMs) {
    const std::string name = controlSocket.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name must leave room for its terminating NUL inside sun_path, which the memcpy below
    // copies along with it.
    if (name.empty() || name.size() >= sizeof address.sun_path) {
        return Fail(error, "control socket path " + name + " is empty or too long");
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Fail(error, std::string("cannot create a socket: ") + std::strerror(errno));
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(error, "nobody answers on " + name + ": " + std::strerror(errno));

    static constexpr char request[] = "reboot\n";
    std::size_t sent = 0;
    while (sent < sizeof request - 1) {
        // MSG_NOSIGNAL turns a vanished listener into an EPIPE error here instead of a SIGPIPE
        // that would end the program.
        const ssize_t n = ::send(fd.get(), request + sent, sizeof request - 1 - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(error, "cannot send the request on " + name + ": " + std::strerror(errno));
        sent += std::size_t(n);
    }

    // One fixed deadline covers all reads, so retries after EINTR, poll timeouts or partial
    // replies do not extend the wait; a timeout of zero or less fails as soon as the request is
    // sent.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string reply;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Fail(error, "no reply on " + name + " in time");
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Fail(error, std::string("cannot wait for the reply: ") + std::strerror(errno));
        if (ready == 0) continue;
        char buffer[128];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(error, std::string("cannot read the reply: ") + std::strerror(errno));
        if (n == 0) break;  // the reply ends with the connection
        reply.append(buffer, std::size_t(n));
        if (reply.find('\n') != std::string::npos || reply.size() > 256) break;
    }
    // Without a newline, find returns npos and the whole reply is kept; "ok ready\n" succeeds,
    // while "busy\n" is refused with "busy" in the message.
    reply = reply.substr(0, reply.find('\n'));
    if (reply.rfind("ok", 0) == 0) return true;
    if (reply.empty()) return Fail(error, "the phone closed " + name + " without a reply");
    return Fail(error, "the phone refused the restart: " + reply.substr(0, 200));
}

bool RequestRestart(std::string* error, int timeoutMs) {
    // PhoneControlSocket fills *error when the variable is unset or empty.
    const std::optional<std::filesystem::path> socket = PhoneControlSocket(error);
    if (!socket) return false;
    return RequestRestart(*socket, error, timeoutMs);
}

}  // namespace ce
