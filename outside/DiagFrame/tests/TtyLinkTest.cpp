// The PC's terminal transport against a pseudo-terminal whose far side has
// stopped reading: a request must end in a failure within its time, never
// wait for the device for good.
#include "DeviceMap.h"
#include "TtyLink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// A pseudo-terminal has no output queue of its own, so its tcdrain returns at
// once. A USB serial adapter whose device stopped taking data keeps its
// queue full and tcdrain waits for it without end; this one plays that
// driver until the test lets it go.
std::mutex drainMutex;
std::condition_variable drainReleased;
bool drainStuck = false;

}  // namespace

extern "C" int tcdrain(int) {
    std::unique_lock lock(drainMutex);
    drainReleased.wait(lock, [] { return !drainStuck; });
    return 0;
}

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
        std::lock_guard lock(drainMutex);
        drainStuck = true;
    }

    void TearDown() override {
        {
            std::lock_guard lock(drainMutex);
            drainStuck = false;
        }
        drainReleased.notify_all();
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
