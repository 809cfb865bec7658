/*
 * Tests RequestRestart against a fake phone. ControlSocket listens on a Unix socket, records the
 * request line and either answers with a fixed reply or stays silent; the cases cover an ok reply,
 * a refusal, an empty reply, a timeout, no listener and an unset variable.
 */
#include "Restart.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// A control socket that answers one connection with a fixed reply (or none).
class ControlSocket {
public:
    ControlSocket(const std::filesystem::path& path, std::string reply, bool answer = true) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        // The thread accepts exactly one connection and the destructor joins it, so each
        // ControlSocket must be connected to once or the test hangs in accept.
        server_ = std::thread([this, reply, answer] {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            char buffer[64];
            std::size_t got = 0;
            // Reads until a newline, end of stream or 64 bytes, whichever comes first.
            while (got < sizeof buffer) {
                const ssize_t n = ::read(client, buffer + got, sizeof buffer - got);
                if (n <= 0) break;
                got += std::size_t(n);
                if (buffer[got - 1] == '\n') break;
            }
            request = std::string(buffer, got);
            if (answer) {
                (void)!::write(client, reply.data(), reply.size());
            } else {
                char c;
                (void)!::read(client, &c, 1);  // until the requester gives up
            }
            ::close(client);
        });
    }
    ~ControlSocket() {
        server_.join();
        ::close(fd_);
    }
    std::string request;

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::thread server_;
};

TEST(CeRestart, AskedPhoneAnswersOk) {
    TempDir dir;
    const auto path = dir.path() / "control";
    {
        ControlSocket phone(path, "ok rebooting\n");
        ::setenv("TAVIK_PHONE_CONTROL", path.c_str(), 1);
        std::string error;
        EXPECT_TRUE(ce::RequestRestart(&error)) << error;
        ::unsetenv("TAVIK_PHONE_CONTROL");
    }
}

TEST(CeRestart, EveryOtherOutcomeFailsWithAReason) {
    TempDir dir;
    struct Case {
        const char* reply;
        bool answer;
        const char* reason;
    };
    // An empty reply with answer set closes without writing, giving "without a reply"; with answer
    // false the server stays silent and the 300 ms timeout gives "no reply".
    const Case cases[] = {
        {"error busy\n", true, "refused the restart: error busy"},
        {"", true, "without a reply"},
        {"", false, "no reply"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Each case needs its own path, since bind fails on a path whose socket file already
        // exists.
        const auto path = dir.path() / ("control" + std::to_string(n++));
        std::string error;
        {
            ControlSocket phone(path, c.reply, c.answer);
            EXPECT_FALSE(ce::RequestRestart(path, &error, 300));
            EXPECT_EQ(phone.request, "reboot\n");
        }
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    std::string error;
    // No socket exists at this path, so the connection itself fails.
    EXPECT_FALSE(ce::RequestRestart(dir.path() / "nobody", &error, 300));
    EXPECT_NE(error.find("nobody answers"), std::string::npos) << error;
    ::unsetenv("TAVIK_PHONE_CONTROL");
    EXPECT_FALSE(ce::RequestRestart(&error));
    EXPECT_NE(error.find("TAVIK_PHONE_CONTROL is not set"), std::string::npos) << error;
}

}  // namespace
