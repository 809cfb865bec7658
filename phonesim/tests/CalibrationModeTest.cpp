// Calibration mode of the real tavik-sim: its diagnostic port comes and goes
// with boots, unplugs and restarts, answers as the fault knobs say, and its
// restart command restarts the phone.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "DeviceMap.h"
#include "TavikSim.h"

namespace tavik::sim {
namespace {

using testing::SimOptions;
using testing::TavikSim;

// The device map lives in this emulator's own runtime folder, so phones running side by side never
// see each other's port; an empty optional means COM7 is not registered.
std::optional<std::filesystem::path> RegisteredPort(const TavikSim& sim) {
    return benchory::devicemap::ResolveComName(sim.runtimeDir() / "devicemap", "COM7");
}

// Sends a command frame and collects what comes back within waitMs.
std::vector<std::uint8_t> Exchange(const std::filesystem::path& port, std::uint8_t code, int waitMs,
                                   std::size_t expected) {
    // Empty when the port cannot be opened. Otherwise the frame is written and bytes are gathered
    // until expected have come or poll sees waitMs pass with nothing new; with expected 0 the loop
    // is skipped, so the frame is sent and the port closed at once.
    std::vector<std::uint8_t> reply;
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return reply;
    const std::array<std::uint8_t, 4> frame{0x83, 0xAA, code, 0x00};
    if (::write(fd, frame.data(), frame.size()) == 4) {
        while (reply.size() < expected) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0) break;
            std::uint8_t buffer[16];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            reply.insert(reply.end(), buffer, buffer + n);
        }
    }
    ::close(fd);
    return reply;
}

TEST(CalibrationMode, PortFollowsBootsUnplugsAndRestarts) {
    TavikSim sim;
    SimOptions options;
    options.mode = "calibration";
    ASSERT_TRUE(sim.start(options));
    auto status = sim.status();
    EXPECT_EQ(status["diag"], "1");
    EXPECT_EQ(status["rapi"], "0");
    const auto port = RegisteredPort(sim);
    ASSERT_TRUE(port) << "registered in this phone's own device map";
    EXPECT_EQ(port->string(), status["diag-port"]);

    ASSERT_TRUE(sim.command("unplug").ok);
    EXPECT_EQ(sim.status()["diag"], "0");
    EXPECT_FALSE(RegisteredPort(sim));
    ASSERT_TRUE(sim.command("plug").ok);
    EXPECT_EQ(sim.status()["diag"], "1");
    EXPECT_TRUE(RegisteredPort(sim));

    ASSERT_TRUE(sim.command("mode normal").ok);
    // Checked straight after the command, before waiting for the boot: the port is already gone
    // while the phone restarts.
    EXPECT_FALSE(RegisteredPort(sim)) << "gone while the phone restarts";
    ASSERT_TRUE(sim.waitBooted());
    status = sim.status();
    EXPECT_EQ(status["diag"], "0");
    EXPECT_EQ(status["rapi"], "1");
    EXPECT_FALSE(RegisteredPort(sim));
}

TEST(CalibrationMode, ModeQueryFollowsTheFaultKnob) {
    TavikSim sim;
    SimOptions options;
    options.mode = "calibration";
    ASSERT_TRUE(sim.start(options));
    const auto port = RegisteredPort(sim);
    ASSERT_TRUE(port);
    // The last byte of the five is the mode value that the fault knob replaces below.
    EXPECT_EQ(Exchange(*port, 5, 5000, 5), (std::vector<std::uint8_t>{0xAA, 0x83, 0x05, 0x00, 0xC0}));

    // A knob set while the port runs takes effect at once, and clears again.
    ASSERT_TRUE(sim.command("fault mode-byte 1").ok);
    EXPECT_EQ(Exchange(*port, 5, 5000, 5).back(), 0x01);
    ASSERT_TRUE(sim.command("fault clear").ok);
    EXPECT_EQ(Exchange(*port, 5, 5000, 5).back(), 0xC0);
}

TEST(CalibrationMode, RestartCommandOnThePortRestartsThePhone) {
    TavikSim sim;
    SimOptions options;
    options.mode = "calibration";
    ASSERT_TRUE(sim.start(options));
    const auto port = RegisteredPort(sim);
    ASSERT_TRUE(port);
    // Nothing is read back because the phone restarts; only the log can show that it did.
    Exchange(*port, 4, 0, 0);
    // "boot 2" proves that a second boot happened and that it came back in calibration mode.
    ASSERT_TRUE(sim.waitForLog("booted in calibration mode (boot 2)")) << sim.log();
    EXPECT_NE(sim.log().find("restart requested on the diagnostic port"), std::string::npos);
    EXPECT_EQ(sim.status()["diag"], "1");
    EXPECT_TRUE(RegisteredPort(sim)) << "the port is back after the restart";
}

}  // namespace
}  // namespace tavik::sim
