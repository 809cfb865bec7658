#include "SerialPort.h"

#include "PtyPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace benchory {
namespace {
using namespace std::chrono;
using testing::B;
using testing::Bytes;
using testing::PtyPeer;

class SerialPortPty : public ::testing::Test {
protected:
    bool OpenPort(SerialPort& port, std::uint32_t baud = 115200) {
        return port.Open("COM7", baud, 8192, 8192) == 1;
    }
    Bytes ReadBytes(SerialPort& port, std::size_t capacity) {
        Bytes buf(capacity);
        auto n = port.Read(buf.data(), buf.size());
        buf.resize(n < 0 ? 0 : std::size_t(n));
        return buf;
    }

    PtyPeer peer_;
    SerialPort port_{peer_.root()};
};

TEST_F(SerialPortPty, ReadOfSilenceReturnsZeroAfterTheTotalTimeout) {
    ASSERT_TRUE(OpenPort(port_));
    std::uint8_t buf[16];
    auto start = steady_clock::now();
    EXPECT_EQ(port_.Read(buf, sizeof buf), 0);
    auto ms = duration_cast<milliseconds>(steady_clock::now() - start).count();
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 10000);
    EXPECT_TRUE(port_.IsOpen());
}

TEST_F(SerialPortPty, ReadEndsAfterAPauseAndThePurgeSparesLaterBytes) {
    ASSERT_TRUE(OpenPort(port_));
    std::thread phone([&] {
        peer_.Send(B("abc"));
        std::this_thread::sleep_for(milliseconds(300));
        peer_.Send(B("de"));
    });
    EXPECT_EQ(ReadBytes(port_, 80), B("abc"));
    EXPECT_EQ(ReadBytes(port_, 80), B("de"));
    phone.join();
}

TEST_F(SerialPortPty, ReadStopsAtItsCountAndTheExcessIsPurged) {
    ASSERT_TRUE(OpenPort(port_));
    peer_.Send(B("0123456789"));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(ReadBytes(port_, 4), B("0123"));
    peer_.Send(B("X"));
    EXPECT_EQ(ReadBytes(port_, 80), B("X"));
}

TEST_F(SerialPortPty, OpenDiscardsWhatWaitedBeforeIt) {
    peer_.Send(B("stale"));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(OpenPort(port_));
    peer_.Send(B("fresh"));
    EXPECT_EQ(ReadBytes(port_, 80), B("fresh"));
}

TEST_F(SerialPortPty, BytesPassUnchangedBothWays) {
    // Line-discipline processing (flow control, CR/LF mapping, signals, echo)
    // would alter or swallow these.
    const Bytes raw{0x83, 0xAA, 0x11, 0x13, 0x0D, 0x0A, 0x03, 0x1A, 0x7F, 0xFF, 0x00};
    ASSERT_TRUE(OpenPort(port_));
    EXPECT_EQ(port_.Write(raw.data(), raw.size()), std::int64_t(raw.size()));
    EXPECT_EQ(peer_.Receive(), raw);
    peer_.Send(raw);
    EXPECT_EQ(ReadBytes(port_, 80), raw);
    EXPECT_EQ(peer_.Receive(100), Bytes{});  // nothing echoed back
}

TEST_F(SerialPortPty, SecondOpenFailsUntilTheFirstCloses) {
    ASSERT_TRUE(OpenPort(port_));
    SerialPort other(peer_.root());
    EXPECT_EQ(other.Open("COM7", 115200, 8192, 8192), 0);
    EXPECT_FALSE(other.IsOpen());
    EXPECT_NE(port_.Close(), 0);
    EXPECT_TRUE(OpenPort(other));
    EXPECT_EQ(port_.Open("COM7", 115200, 8192, 8192), 0);
}

TEST_F(SerialPortPty, OpenFailsForUnknownBadOrUnsuitablePorts) {
    ASSERT_TRUE(devicemap::RegisterPort(peer_.root(), "\\Device\\Null", "COM9", "/dev/null"));
    for (const char* name : {"COM8", "", "../../dev/null", "COM7 ", "\\\\.\\COM7", "COM9"})
        EXPECT_EQ(port_.Open(name, 115200, 8192, 8192), 0) << name;
    EXPECT_FALSE(OpenPort(port_, 12345));  // no such line speed
    EXPECT_TRUE(OpenPort(port_));          // and the failed open left no lock behind
}

TEST_F(SerialPortPty, AFailedReadEndsThePort) {
    ASSERT_TRUE(OpenPort(port_));
    peer_.HangUp();
    std::uint8_t buf[8] = {1, 2, 3, 4};
    EXPECT_EQ(port_.Read(buf, sizeof buf), -1);
    EXPECT_FALSE(port_.IsOpen());
    EXPECT_EQ(port_.Write(buf, 4), -1);
    EXPECT_EQ(port_.Read(buf, sizeof buf), -1);
    EXPECT_EQ(port_.SetTimeouts(2000), 0);
    EXPECT_EQ(port_.Close(), 0);
}

TEST_F(SerialPortPty, HangUpDuringAReadFailsIt) {
    ASSERT_TRUE(OpenPort(port_));
    std::thread unplug([&] {
        std::this_thread::sleep_for(milliseconds(100));
        peer_.HangUp();
    });
    std::uint8_t buf[8];
    EXPECT_EQ(port_.Read(buf, sizeof buf), -1);  // not 0 at the time-out
    unplug.join();
}

TEST_F(SerialPortPty, AFailedWriteEndsThePort) {
    ASSERT_TRUE(OpenPort(port_));
    peer_.HangUp();
    const std::uint8_t frame[4] = {0x83, 0xAA, 0x05, 0x00};
    EXPECT_EQ(port_.Write(frame, 4), -1);
    std::uint8_t buf[8];
    EXPECT_EQ(port_.Read(buf, sizeof buf), -1);
}

TEST_F(SerialPortPty, CallsOnAPortNeverOpenedFail) {
    std::uint8_t buf[4]{};
    EXPECT_EQ(port_.Write(buf, 4), -1);
    EXPECT_EQ(port_.Read(buf, 4), -1);
    EXPECT_EQ(port_.Close(), 0);
}

}  // namespace
}  // namespace benchory
