// The phone's port on a real pseudo-terminal, driven by the PC's own
// exchanges and SerialPort.
#include "DiagPort.h"

#include "DeviceMap.h"
#include "DiagnosticPort.h"
#include "RecordingHost.h"
#include "SerialPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace tavik::sim {
namespace {
using namespace std::chrono;
namespace fs = std::filesystem;

fs::path MakeTempDir() {
    char tmpl[] = "/tmp/diag-port-test-XXXXXX";
    return ::mkdtemp(tmpl) ? fs::path(tmpl) : fs::path();
}

class PhoneDiagPort : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(port_.start()); }
    void TearDown() override {
        port_.stop();
        fs::remove_all(root_);
    }

    benchory::DiagContext Pc() const { return benchory::DiagContext::ForDeviceMap(root_); }

    fs::path root_ = MakeTempDir();
    testing::RecordingHost host_{root_};
    DiagPort port_{host_};
};

TEST_F(PhoneDiagPort, AppearsInTheDeviceMapWhileRunning) {
    std::string com;
    ASSERT_EQ(benchory::FindDiagnosticPort(root_, com), 1);
    EXPECT_EQ(com, "COM7");
    EXPECT_EQ(benchory::devicemap::ResolveComName(root_, com), fs::path(port_.devicePath()));

    port_.stop();
    com.clear();
    EXPECT_EQ(benchory::FindDiagnosticPort(root_, com), 0);
    EXPECT_FALSE(benchory::devicemap::ResolveComName(root_, "COM7"));
    EXPECT_FALSE(port_.running());

    ASSERT_TRUE(port_.start());  // plugged in again
    EXPECT_EQ(benchory::FindDiagnosticPort(root_, com), 1);
}

TEST_F(PhoneDiagPort, ServesEveryExchangeAcrossRepeatedOpens) {
    // The port's own descriptor of the far side keeps the line alive between
    // the PC's opens and closes.
    for (int round = 0; round < 3; ++round) {
        std::uint8_t mode = 0;
        EXPECT_TRUE(benchory::QueryPhoneMode(Pc(), "COM7", mode)) << round;
        EXPECT_EQ(mode, 0xC0);
    }
    EXPECT_TRUE(benchory::EnterTatMode(Pc(), "COM7", 5));
    EXPECT_EQ(host_.linkMode(), DiagLinkMode::tat);
    EXPECT_TRUE(benchory::EnterAtCmdMode(Pc(), "COM7", 25));
    EXPECT_EQ(host_.linkMode(), DiagLinkMode::atCommand);
    EXPECT_TRUE(benchory::EnterTatMode(Pc(), "COM7", 5));
    EXPECT_EQ(host_.linkMode(), DiagLinkMode::tat);
}

TEST_F(PhoneDiagPort, RestartCommandReachesTheHost) {
    EXPECT_TRUE(benchory::RestartPhone(Pc(), "COM7"));
    for (int i = 0; i < 200 && host_.restarts == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(host_.restarts, 1);
}

TEST_F(PhoneDiagPort, StoppingUnplugsAnOpenPort) {
    benchory::SerialPort pc(root_);
    ASSERT_EQ(pc.Open("COM7", 115200, 8192, 8192), 1);
    std::thread unplug([&] {
        std::this_thread::sleep_for(milliseconds(100));
        port_.stop();
    });
    std::uint8_t buf[8];
    EXPECT_EQ(pc.Read(buf, sizeof buf), -1);
    unplug.join();
    EXPECT_EQ(pc.Write(buf, 4), -1);
}

TEST_F(PhoneDiagPort, LineNoiseAheadOfAFrameIsSkipped) {
    benchory::SerialPort pc(root_);
    ASSERT_EQ(pc.Open("COM7", 115200, 8192, 8192), 1);
    const std::uint8_t line[] = {'x', 0x83, 0x00, 0xFF, 0x83, 0x83, 0xAA, 0x05, 0x00};
    ASSERT_EQ(pc.Write(line, sizeof line), std::int64_t(sizeof line));
    std::uint8_t reply[5] = {};
    ASSERT_EQ(pc.Read(reply, sizeof reply), 5);
    EXPECT_EQ(reply[4], 0xC0);
    pc.Close();
}

// A plugged handler that sends count bytes for 0x7E, count high, count low.
class Burst : public DiagHandler {
public:
    Verdict handle(std::span<const std::uint8_t> pending, DiagSession& s) override {
        if (pending[0] != 0x7E) return {Kind::notMine, 0};
        if (pending.size() < 3) return {Kind::needMore, 0};
        std::vector<std::uint8_t> out(std::size_t(pending[1] << 8 | pending[2]), 0x55);
        s.send(out);
        return {Kind::consumed, 3};
    }
};

// A request cut off by an unplug (or a restart) mid-frame: the next line's
// first request is read on its own, not as the rest of the cut one.
TEST(PhoneDiagPortReplug, AFrameCutByAnUnplugDoesNotSwallowTheNextRequest) {
    fs::path root = MakeTempDir();
    testing::RecordingHost host(root);
    DiagPort port(host);
    ASSERT_TRUE(port.addHandler(std::make_unique<Burst>()));
    ASSERT_TRUE(port.start());
    {
        benchory::SerialPort pc(root);
        ASSERT_EQ(pc.Open("COM7", 115200, 8192, 8192), 1);
        const std::uint8_t cut[] = {0x7E};  // the first byte of a request
        ASSERT_EQ(pc.Write(cut, sizeof cut), 1);
        // Time for the phone to take it; were it not taken, the test would pass anyway.
        std::this_thread::sleep_for(milliseconds(200));
    }
    port.stop();
    ASSERT_TRUE(port.start());
    std::uint8_t mode = 0;
    EXPECT_TRUE(benchory::QueryPhoneMode(benchory::DiagContext::ForDeviceMap(root), "COM7", mode));
    EXPECT_EQ(mode, 0xC0);
    port.stop();
    fs::remove_all(root);
}

TEST(PhoneDiagPortPacing, LimitedLineTakesTheWireTime) {
    fs::path root = MakeTempDir();
    testing::RecordingHost host(root);
    DiagPort port(host);
    ASSERT_TRUE(port.addHandler(std::make_unique<Burst>()));
    DiagFaults f;
    f.limitTo115200 = true;
    port.setFaults(f);
    ASSERT_TRUE(port.start());
    EXPECT_FALSE(port.addHandler(std::make_unique<Burst>()));

    // A plain reader on the node: the PC's 2 ms interval would end a read at
    // any scheduling hiccup of a loaded machine, and that is not the point here.
    int fd = ::open(port.devicePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint8_t ask[] = {0x7E, 0x04, 0x80};  // 1152 bytes: 100 ms at 115200 baud
    auto start = steady_clock::now();
    ASSERT_EQ(::write(fd, ask, sizeof ask), 3);
    std::size_t got = 0;
    std::uint8_t buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (got < 1152 && ::poll(&p, 1, 5000) > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got += std::size_t(n);
    }
    auto ms = duration_cast<milliseconds>(steady_clock::now() - start).count();
    ::close(fd);
    EXPECT_EQ(got, 1152u);
    EXPECT_GE(ms, 95);
    port.stop();
    fs::remove_all(root);
}

TEST(PhoneDiagPortPacing, StoppingCutsAPacedReplyMidway) {
    fs::path root = MakeTempDir();
    testing::RecordingHost host(root);
    DiagPort port(host);
    ASSERT_TRUE(port.addHandler(std::make_unique<Burst>()));
    DiagFaults f;
    f.limitTo115200 = true;
    port.setFaults(f);
    ASSERT_TRUE(port.start());

    int fd = ::open(port.devicePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint8_t ask[] = {0x7E, 0xFF, 0xFF};  // 65535 bytes: several seconds of wire
    ASSERT_EQ(::write(fd, ask, sizeof ask), 3);
    std::size_t got = 0;
    std::uint8_t buf[4096];
    pollfd p{fd, POLLIN, 0};
    std::thread unplug;
    bool hungUp = false;
    while (::poll(&p, 1, 20000) > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0 || (p.revents & POLLHUP)) {
            hungUp = true;
            break;
        }
        got += std::size_t(n);
        // The reply is flowing: pull the cable now.
        if (!unplug.joinable()) unplug = std::thread([&] { port.stop(); });
    }
    if (unplug.joinable()) unplug.join();
    ::close(fd);
    EXPECT_TRUE(hungUp);
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, 65535u) << "the reply went out whole before the line was cut";
    fs::remove_all(root);
}

struct FaultCase {
    const char* name;
    DiagFaults faults;
    bool tat;
    bool at;
    bool modeOk;
    std::uint8_t mode;
    DiagLinkMode after;  // the phone's mode once both handshakes ran
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

DiagFaults With(void (*set)(DiagFaults&)) {
    DiagFaults f;
    set(f);
    return f;
}

class PhoneDiagFaults : public PhoneDiagPort, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PhoneDiagFaults, ExchangesEndAsTheKnobSays) {
    const auto& c = GetParam();
    port_.setFaults(c.faults);
    std::uint8_t mode = 0;
    // One second of handshake: a failure ends at the deadline, not in a hang.
    EXPECT_EQ(benchory::EnterTatMode(Pc(), "COM7", 1), c.tat);
    EXPECT_EQ(benchory::EnterAtCmdMode(Pc(), "COM7", 1), c.at);
    EXPECT_EQ(benchory::QueryPhoneMode(Pc(), "COM7", mode), c.modeOk);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(host_.linkMode(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, PhoneDiagFaults,
    ::testing::Values(
        FaultCase{"None", {}, true, true, true, 0xC0, DiagLinkMode::atCommand},
        FaultCase{"RefuseTat", With([](DiagFaults& f) { f.refuseTat = true; }), false, true, true, 0xC0, DiagLinkMode::atCommand},
        FaultCase{"RefuseAt", With([](DiagFaults& f) { f.refuseAt = true; }), true, false, true, 0xC0, DiagLinkMode::tat},
        FaultCase{"OtherModeByte", With([](DiagFaults& f) { f.modeByte = 0x01; }), true, true, true, 0x01, DiagLinkMode::atCommand},
        FaultCase{"NoReply", With([](DiagFaults& f) { f.noReply = true; }), false, false, false, 0, DiagLinkMode::diagnostic},
        FaultCase{"Garbage", With([](DiagFaults& f) { f.garbage = true; }), false, false, false, 0, DiagLinkMode::diagnostic},
        FaultCase{"LimitedTo115200", With([](DiagFaults& f) { f.limitTo115200 = true; }), true, true, true, 0xC0, DiagLinkMode::atCommand}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::sim
