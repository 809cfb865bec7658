/*
 * Sends one control request over a Unix socket and collects the whole reply. It connects, writes
 * the request with a line end and half-closes its sending side, then reads until the emulator
 * closes the connection. One deadline bounds all the waiting together, not each read, so a reply
 * that trickles in slowly still fails once timeoutMs has passed since sending.
 */
#include "ControlClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "UnixSocket.h"

namespace tavik::sim {

std::optional<std::string> SendControlRequest(const std::filesystem::path& controlSocket,
                                              std::string_view request, std::string* error,
                                              int timeoutMs) {
    Fd fd = ConnectUnix(controlSocket, error);
    if (!fd) return std::nullopt;
    std::string line(request);
    line += '\n';
    if (!WriteAll(fd.get(), line)) {
        if (error) *error = std::string("cannot send request: ") + std::strerror(errno);
        return std::nullopt;
    }
    // The emulator closes the connection after its reply once it has seen
    // the end of our requests; that marks the end of a reply of any length.
    ::shutdown(fd.get(), SHUT_WR);

    using Clock = std::chrono::steady_clock;
    // With a negative timeoutMs the deadline is never used: wait stays -1, so poll blocks without
    // limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string reply;
    char buffer[4096];
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now());
            // Once the deadline has passed the wait is 0, so poll only checks for data already
            // there; if there is none, the timeout error follows.
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd pfd{fd.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            if (error) *error = std::string("cannot wait for the reply: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (ready == 0) {
            if (error) *error = "no reply within " + std::to_string(timeoutMs) + " ms";
            return std::nullopt;
        }
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = std::string("cannot read reply: ") + std::strerror(errno);
            return std::nullopt;
        }
        // End of stream means the emulator closed after its last reply, so reply is complete.
        if (n == 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

}  // namespace tavik::sim
