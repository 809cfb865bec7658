#include "DiagnosticPort.h"

#include "DeviceMap.h"
#include "DiagProtocol.h"
#include "PtyPeer.h"
#include "SerialPort.h"

#include <gtest/gtest.h>

#include <chrono>

namespace benchory {
namespace {
using namespace std::chrono;
using testing::B;
using testing::Bytes;
using testing::PtyPeer;

Bytes Frame(std::uint16_t code) {
    auto f = MakeCommandFrame(code);
    return Bytes(f.begin(), f.end());
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

enum class Op { tat, atCmd };

struct HandshakeCase {
    const char* name;
    Op op;
    std::uint32_t seconds;
    std::vector<PtyPeer::Step> script;
    bool expected;
    Bytes phoneReceives;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class DiagHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(DiagHandshake, AgainstAScriptedPhone) {
    const auto& c = GetParam();
    PtyPeer peer;
    peer.Play(c.script);
    auto ctx = DiagContext::ForDeviceMap(peer.root());
    bool ok = c.op == Op::tat ? EnterTatMode(ctx, "COM7", c.seconds) : EnterAtCmdMode(ctx, "COM7", c.seconds);
    EXPECT_EQ(ok, c.expected);
    EXPECT_EQ(peer.Finish(), c.phoneReceives);
    EXPECT_EQ(peer.mismatch(), "");
}

const Bytes hs = Frame(commandHandshake);

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagHandshake,
    ::testing::Values(
        HandshakeCase{"TatPromptThenSuccess", Op::tat, 5, {{hs, B("I")}, {B("O"), B("O")}}, true, Cat(hs, B("O"))},
        HandshakeCase{"AtPromptThenSuccess", Op::atCmd, 5, {{hs, B("I")}, {B(" "), B("+UP")}}, true, Cat(hs, B(" "))},
        HandshakeCase{"TatBothTokensInOneBlockSendNoAnswer", Op::tat, 5, {{hs, B("xIOx")}}, true, hs},
        HandshakeCase{"AtBothTokensInOneBlockSendNoAnswer", Op::atCmd, 5, {{hs, B("I\r\n+UP")}}, true, hs},
        HandshakeCase{"TokensInsideLongerText", Op::atCmd, 5, {{hs, B("ready I")}, {B(" "), B("\r\n+UPDATE")}}, true, Cat(hs, B(" "))},
        HandshakeCase{"ZeroByteHidesSuccess", Op::tat, 1, {{hs, Bytes{0, 'O'}}}, false, hs},
        HandshakeCase{"ZeroByteHidesPrompt", Op::tat, 1, {{hs, Bytes{'x', 0, 'I'}}}, false, hs},
        HandshakeCase{"TokensAreCaseSensitive", Op::atCmd, 1, {{hs, B("I")}, {B(" "), B("+up")}}, false, Cat(hs, B(" "))},
        HandshakeCase{"AtTokenIsNotTatToken", Op::atCmd, 1, {{hs, B("O")}}, false, hs},
        HandshakeCase{"ZeroSecondsSendsTheCommandOnly", Op::tat, 0, {{hs, B("IO")}}, false, hs},
        HandshakeCase{"SilentPhone", Op::tat, 1, {}, false, hs}),
    [](const auto& info) { return std::string(info.param.name); });

// The tick counter wraps during the handshake: a deadline taken as start +
// limit would have ended the loop before its first read.
TEST(DiagHandshakeClock, SurvivesTheTickWrap) {
    PtyPeer peer;
    peer.Play({{hs, B("I"), 300}, {B("O"), B("O")}});
    auto ctx = DiagContext::ForDeviceMap(peer.root());
    auto real = ctx.tickCount;
    const std::uint32_t offset = 0xFFFFF000u - real();  // 4 s before the wrap
    ctx.tickCount = [real, offset] { return real() + offset; };
    EXPECT_TRUE(EnterTatMode(ctx, "COM7", 5));
    EXPECT_EQ(peer.Finish(), Cat(hs, B("O")));
}

struct ModeCase {
    const char* name;
    Bytes reply;
    bool expected;
    std::uint8_t mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class DiagModeQuery : public ::testing::TestWithParam<ModeCase> {};

TEST_P(DiagModeQuery, ReadsOnlyAWellFormedReply) {
    const auto& c = GetParam();
    PtyPeer peer;
    peer.Play({{Frame(commandModeQuery), c.reply}});
    std::uint8_t mode = 0x5A;
    EXPECT_EQ(QueryPhoneMode(DiagContext::ForDeviceMap(peer.root()), "COM7", mode), c.expected);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(peer.Finish(), Frame(commandModeQuery));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagModeQuery,
    ::testing::Values(ModeCase{"Calibration", {0xAA, 0x83, 0x05, 0x00, 0xC0}, true, 0xC0},
                      ModeCase{"OtherMode", {0xAA, 0x83, 0x05, 0x00, 0x01}, true, 0x01},
                      ModeCase{"LongerReplyReadsFive", {0xAA, 0x83, 0x05, 0x00, 0xC0, 0x7E}, true, 0xC0},
                      ModeCase{"EchoedHeader", {0x83, 0xAA, 0x05, 0x00, 0xC0}, false, 0x5A},
                      ModeCase{"FourBytes", {0xAA, 0x83, 0x05, 0x00}, false, 0x5A},
                      ModeCase{"OtherCode", {0xAA, 0x83, 0x06, 0x00, 0xC0}, false, 0x5A},
                      ModeCase{"CodeHighByteSet", {0xAA, 0x83, 0x05, 0x01, 0xC0}, false, 0x5A},
                      ModeCase{"NoReply", {}, false, 0x5A}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiagRestart, SendsTheFrameAndReadsNothing) {
    PtyPeer peer;
    peer.Play({{Frame(commandRestart), B("IO")}});
    EXPECT_TRUE(RestartPhone(DiagContext::ForDeviceMap(peer.root()), "COM7"));
    EXPECT_EQ(peer.Finish(), Frame(commandRestart));
}

TEST(DiagRestart, SucceedsWithNoPhoneListening) {
    PtyPeer peer;  // nobody reads the far side
    EXPECT_TRUE(RestartPhone(DiagContext::ForDeviceMap(peer.root()), "COM7"));
}

TEST(DiagExchanges, FailWhenThePortCannotBeOpened) {
    PtyPeer peer;
    auto ctx = DiagContext::ForDeviceMap(peer.root());
    SerialPort holder(peer.root());  // the NV library or the engine still holds it
    ASSERT_EQ(holder.Open("COM7", 115200, 8192, 8192), 1);
    std::uint8_t mode = 0x5A;
    EXPECT_FALSE(EnterTatMode(ctx, "COM7", 5));
    EXPECT_FALSE(EnterAtCmdMode(ctx, "COM8", 5));
    EXPECT_FALSE(QueryPhoneMode(ctx, "COM7", mode));
    EXPECT_FALSE(RestartPhone(ctx, "COM7"));
    EXPECT_EQ(mode, 0x5A);
    holder.Close();
    EXPECT_EQ(peer.Receive(100), Bytes{});
}

TEST(DiagExchanges, PhoneGoneDuringTheHandshakeEndsInFailureAtTheDeadline) {
    PtyPeer peer;
    peer.Play({{hs, {}}});
    std::thread unplug([&] {
        std::this_thread::sleep_for(milliseconds(200));
        peer.Finish();
        peer.HangUp();
    });
    auto start = steady_clock::now();
    EXPECT_FALSE(EnterTatMode(DiagContext::ForDeviceMap(peer.root()), "COM7", 1));
    EXPECT_LT(steady_clock::now() - start, seconds(10));
    unplug.join();
}

struct FindCase {
    const char* name;
    std::vector<devicemap::Value> values;
    const char* expected;  // nullptr: nothing found
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class DiagFindPort : public ::testing::TestWithParam<FindCase> {};

TEST_P(DiagFindPort, TakesTheFirstMatchInOrder) {
    const auto& c = GetParam();
    auto root = testing::MakeTempDir("find-port");
    for (const auto& v : c.values) ASSERT_TRUE(devicemap::SetValue(root, v.name, v.data));
    std::string port = "untouched";
    EXPECT_EQ(FindDiagnosticPort(root, port), c.expected ? 1 : 0);
    EXPECT_EQ(port, c.expected ? c.expected : "untouched");
    std::filesystem::remove_all(root);
}

const std::string longName259(259, 'n');
const std::string longName260(260, 'n');
const std::string data79(79, 'C');
const std::string data80(80, 'C');

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagFindPort,
    ::testing::Values(
        FindCase{"Empty", {}, nullptr},
        FindCase{"FirstOfSeveral", {{"\\Device\\Serial0", "COM1"}, {"\\Device\\QE_COM0", "COM7"}, {"\\Device\\QE_COM1", "COM8"}}, "COM7"},
        FindCase{"AnyLetterCase", {{"\\device\\qe_com3", "COM9"}}, "COM9"},
        FindCase{"PrefixOnly", {{"\\Device\\QE_COMdiag_extra", "COM4"}}, "COM4"},
        FindCase{"ShorterNameNoMatch", {{"\\Device\\QE_CO", "COM4"}}, nullptr},
        FindCase{"NoMatch", {{"\\Device\\Serial0", "COM1"}}, nullptr},
        FindCase{"LongDataAheadEndsSearch", {{"\\Device\\Serial0", data80}, {"\\Device\\QE_COM0", "COM7"}}, nullptr},
        FindCase{"LongestDataAheadIsFine", {{"\\Device\\Serial0", data79}, {"\\Device\\QE_COM0", "COM7"}}, "COM7"},
        FindCase{"LongNameAheadEndsSearch", {{longName260, "COM1"}, {"\\Device\\QE_COM0", "COM7"}}, nullptr},
        FindCase{"LongestNameAheadIsFine", {{longName259, "COM1"}, {"\\Device\\QE_COM0", "COM7"}}, "COM7"},
        FindCase{"LongDataBehindIsNeverRead", {{"\\Device\\QE_COM0", "COM7"}, {"\\Device\\X", data80}}, "COM7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiagFindPortMap, MissingDeviceMapFindsNothing) {
    std::string port = "untouched";
    EXPECT_EQ(FindDiagnosticPort("/nonexistent/devicemap", port), 0);
    EXPECT_EQ(port, "untouched");
}

}  // namespace
}  // namespace benchory
