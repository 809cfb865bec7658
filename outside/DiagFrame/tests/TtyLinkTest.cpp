// The PC's terminal transport against a pseudo-terminal whose far side has
// stopped reading and whose buffer is full: a request must end in a failure
// within its time, never wait for the device for good.
#include "DeviceMap.h"
#include "TtyLink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

class StuckDevice : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/ttylink-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        const std::string slave = ::ptsname(master_);
        // Keeps the far side open without a hang-up; nothing ever reads the master.
        slave_ = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave_, 0);
        auto registered = benchory::devicemap::RegisterPort(root_, "\\Device\\QE_COM0", "COM7", slave);
        ASSERT_TRUE(registered) << registered.error;
    }

    // Fills the line's output buffer, as data a device stopped taking does.
    void FillOutput() {
        const int flags = ::fcntl(slave_, F_GETFL);
        ASSERT_EQ(::fcntl(slave_, F_SETFL, flags | O_NONBLOCK), 0);
        const std::string chunk(4096, 'x');
        for (int i = 0; i < 4096; ++i) {
            if (::write(slave_, chunk.data(), chunk.size()) < 0) {
                ASSERT_EQ(errno, EAGAIN);
                return;
            }
        }
        FAIL() << "the output buffer never filled";
    }

    void TearDown() override {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
        std::filesystem::remove_all(root_);
    }

    std::filesystem::path root_;
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(StuckDevice, ARequestFailsInItsTimeInsteadOfWaitingForTheDrain) {
    diagframe::TtyLink link;
    ASSERT_TRUE(link.open(root_, "COM7")) << link.lastError();
    FillOutput();
    diagframe::Request request;
    request.opcode = diagframe::Opcode::nvRead;
    auto exchange = std::async(std::launch::async, [&] { return link.exchange(request, 200); });
    // Generous: the request's own bounds are about a second.
    ASSERT_EQ(exchange.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the request waits for a device that takes no data";
    EXPECT_FALSE(exchange.get().has_value());
    EXPECT_FALSE(link.lastError().empty());
}

}  // namespace
