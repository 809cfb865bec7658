// Kelmar against a phone on a real pseudo-terminal.
#include "Kelmar.h"
#include "TestPhone.h"

#include "Messages.h"
#include "NvLayout.h"
#include "DeviceMap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <functional>

namespace {

using tavik::sim::nv::testing::With;
using tavik::sim::DiagFaults;

using tavik::sim::nv::NvFaults;
using Bytes = std::vector<std::uint8_t>;

// Each test gets its own in-process phone, and the device map variable is pointed at it before any
// open.
class KelmarTest : public ::testing::Test {
protected:
    void SetUp() override {
        phone = tavik::sim::nv::testing::StartInProcessPhone();
        ::setenv("BENCHORY_DEVICEMAP", phone->deviceMapRoot().c_str(), 1);
    }
    std::string port() const { return phone->comName(); }

    std::unique_ptr<tavik::sim::nv::testing::PhoneUnderTest> phone;
};

// Byte i is seed plus 13·i, modulo 256: seed 0x70 gives 0x70, 0x7D, 0x8A, 0x97.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + 13 * i);
    return b;
}

// Ties each exported read and write pair to the flash offset where the simulated phone keeps that
// record, and to the record's one size.
struct RecordCase {
    const char* name;
    unsigned char (*read)(void*, std::int32_t);
    unsigned char (*write)(const void*, std::int32_t);
    std::uint32_t offset;
    std::size_t size;
};

const RecordCase records[] = {
    {"FTMFlagInfo", ReadFTMFlagInfo, WriteFTMFlagInfo, 0x81800, 4},
    {"ProductionParam", ReadProductionParam, WriteProductionParam, 0x82000, 160},
    {"BTAddrInfo", ReadBTAddrInfo, WriteBTAddrInfo, tavik::sim::nv::btAddrInfoOffset, 12},
};

// Each record is written through the library and checked in flash directly. The flash is then
// changed behind the library and read back, which shows each read really asks the phone.
TEST_F(KelmarTest, EveryRecordIsWrittenToAndReadFromThePhonesFlash) {
    ASSERT_TRUE(InitNVComm(port().c_str()));
    for (const auto& r : records) {
        const Bytes written = Pattern(r.size, 0x70);  // crosses 0x7D and 0x7E: escaping on the wire
        EXPECT_TRUE(r.write(written.data(), std::int32_t(r.size))) << r.name;
        EXPECT_EQ(phone->readFlash(r.offset, r.size), written) << r.name;

        const Bytes behindItsBack = Pattern(r.size, 0x21);
        phone->writeFlash(r.offset, behindItsBack);
        Bytes read(r.size, 0);
        EXPECT_TRUE(r.read(read.data(), std::int32_t(r.size))) << r.name;
        EXPECT_EQ(read, behindItsBack) << r.name;
    }
    const std::uint32_t flag = 0xFFFF0000;
    EXPECT_TRUE(WriteNVParam(0x86000, 4, &flag));
    // On a little-endian host the value 0xFFFF0000 lies in memory as 00 00 FF FF. The flash must
    // hold exactly those bytes.
    EXPECT_EQ(phone->readFlash(0x86000, 4), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_TRUE(CloseNVComm());
    // The connection is over: nothing more goes through it.
    Bytes buffer(160);
    // After CloseNVComm the link is no longer open, so both calls return 0 without sending.
    EXPECT_FALSE(ReadProductionParam(buffer.data(), 160));
    EXPECT_FALSE(CloseNVComm());
}

TEST_F(KelmarTest, WrongLengthsAndOffsetsFailBeforeAnythingIsSent) {
    ASSERT_TRUE(InitNVComm(port().c_str()));
    // The phone fails the first transfer that reaches it: if any refused call
    // below had sent something, the good read at the end would succeed.
    NvFaults f;
    // The fault is armed after InitNVComm, so the nvOpen exchange does not use it up.
    f.failNvTransfer = 1;
    phone->setFaults(f);
    // The buffer is larger than any length tried, so each refusal comes from the length check and
    // not from the buffer.
    Bytes buffer(400, 0xAB);
    const std::uint32_t flag = 0xFFFF0000;
    const std::function<unsigned char()> refused[] = {
        [&] { return ReadFTMFlagInfo(buffer.data(), 8); },
        [&] { return WriteFTMFlagInfo(buffer.data(), 3); },
        [&] { return ReadProductionParam(buffer.data(), 159); },
        [&] { return WriteProductionParam(buffer.data(), 161); },
        [&] { return ReadBTAddrInfo(buffer.data(), -12); },
        [&] { return WriteBTAddrInfo(buffer.data(), 0); },
        [&] { return ReadBTAddrInfo(nullptr, 12); },
        [&] { return WriteNVParam(0x81800, 4, &flag); },
        [&] { return WriteNVParam(0x86000, 8, &flag); },
        [&] { return WriteNVParam(0x86000, 4, nullptr); },
        [&] { return WriteNVParam(-1, 4, &flag); },
    };
    for (std::size_t i = 0; i < std::size(refused); ++i) EXPECT_FALSE(refused[i]()) << "call " << i;
    // This is the first request to reach the phone, so it takes the armed failure; the read after
    // it must then succeed.
    EXPECT_FALSE(ReadProductionParam(buffer.data(), 160));
    EXPECT_TRUE(ReadProductionParam(buffer.data(), 160));
    EXPECT_TRUE(CloseNVComm());
}

struct FaultCase {
    const char* fault;
    std::function<void(tavik::sim::nv::testing::PhoneUnderTest&)> arm;
    // Tells whether the fault is expected to stop InitNVComm itself, or only the transfers after
    // it.
    bool initSucceeds;
};

// gtest prints a parameter through this, so a failure names its fault rather than dumping bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault; }

class KelmarFaults : public KelmarTest, public ::testing::WithParamInterface<FaultCase> {};

// Each fault fails the operation it hits and loses nothing: the phone's
// records stay as they were.
TEST_P(KelmarFaults, GiveAFailureNeverASuccess) {
    // The snapshot from 0x80000 covers 64 KiB, which holds every record offset used here: 0x81800,
    // 0x82000 and 0x86000.
    const auto before = phone->readFlash(0x80000, 0x10000);
    GetParam().arm(*phone);
    if (!InitNVComm(port().c_str())) {
        EXPECT_FALSE(GetParam().initSucceeds);
        return;
    }
    EXPECT_TRUE(GetParam().initSucceeds);
    // The transfers of one operation, each skipped once one has failed.
    Bytes production(160), bt(12);
    const std::uint32_t flag = 0xFFFF0000;
    const bool all = ReadProductionParam(production.data(), 160) && ReadBTAddrInfo(bt.data(), 12) &&
                     WriteProductionParam(Pattern(160, 1).data(), 160) && WriteNVParam(0x86000, 4, &flag);
    // The result of CloseNVComm is not checked; the test judges only the operations' results and
    // the flash.
    CloseNVComm();
    EXPECT_FALSE(all);
    EXPECT_TRUE(phone->readFlash(0x80000, 0x10000) == before);
}

INSTANTIATE_TEST_SUITE_P(
    Kelmar, KelmarFaults,
    ::testing::Values(
        FaultCase{"NV link refused", [](auto& p) { p.setFaults(With(NvFaults{}, &NvFaults::failNvLink, true)); }, false},
        FaultCase{"phone sends nothing", [](auto& p) { p.setLineFaults(With(DiagFaults{}, &DiagFaults::noReply, true)); }, false},
        FaultCase{"garbage on the line", [](auto& p) { p.setLineFaults(With(DiagFaults{}, &DiagFaults::garbage, true)); }, false},
        FaultCase{"one transfer fails", [](auto& p) { p.setFaults(With(NvFaults{}, &NvFaults::failNvTransfer, 2)); }, true},
        FaultCase{"record read-only", [](auto& p) { p.setFaults(With(NvFaults{}, &NvFaults::readOnlyRecord, std::optional<std::uint8_t>(2))); }, true},
        FaultCase{"line dropped mid-transfer", [](auto& p) { p.setFaults(With(NvFaults{}, &NvFaults::dropLine, true)); }, true}),
    [](const auto& info) {
        // gtest names may hold only letters, digits and underscores, so "phone sends nothing"
        // becomes "phone_sends_nothing".
        std::string name = info.param.fault;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(KelmarTest, AWriteCutOffByADroppedLineFailsAndLeavesTheRecordAsItWas) {
    const auto production = phone->readFlash(0x82000, 160);
    // The fault is armed before the open, which is still expected to succeed; it is the write that
    // the dropped line must fail.
    phone->setFaults(With(NvFaults{}, &NvFaults::dropLine, true));
    ASSERT_TRUE(InitNVComm(port().c_str()));
    EXPECT_FALSE(WriteProductionParam(Pattern(160, 9).data(), 160));
    CloseNVComm();
    EXPECT_EQ(phone->readFlash(0x82000, 160), production);
}

TEST_F(KelmarTest, APortThatIsMissingOrHeldCannotBeOpenedAndTheHolderKeepsIt) {
    // COM99 has no entry in the phone's device map, and a null name is refused before the port is
    // touched.
    EXPECT_FALSE(InitNVComm("COM99"));
    EXPECT_FALSE(InitNVComm(nullptr));
    // Another program holds the port the way every opener here does.
    const auto node = benchory::devicemap::ResolveComName(phone->deviceMapRoot(), port());
    ASSERT_TRUE(node);
    // The holder takes both an flock and the terminal's exclusive mode, the two claims the
    // library's open is expected to respect.
    const int holder = ::open(node->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
    EXPECT_FALSE(InitNVComm(port().c_str()));
    int exclusive = 0;
    // TIOCGEXCL reads the exclusive flag back. After the holder releases both claims, the port
    // must open again.
    ASSERT_EQ(::ioctl(holder, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the failed open took the holder's exclusive mode away";
    ::ioctl(holder, TIOCNXCL);
    ::close(holder);
    EXPECT_TRUE(InitNVComm(port().c_str()));
    EXPECT_TRUE(CloseNVComm());
}

}  // namespace
