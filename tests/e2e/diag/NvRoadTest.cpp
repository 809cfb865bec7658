// Kelmar against the real emulator: every NV record crosses the port into
// the flash image and back, and every fault knob of the NV traffic ends in a
// failure that leaves the phone's records as they were.
#include <cstdio>
#include <functional>

#include "DiagPhone.h"
#include "Kelmar.h"
#include "NvLayout.h"

namespace e2e::diag {
namespace {

constexpr std::uint32_t ftmFlagOffset = 0x81800;
constexpr std::uint32_t productionParamOffset = 0x82000;
constexpr std::uint32_t downloadFlagOffset = 0x86000;

struct RecordCase {
    const char* name;
    unsigned char (*read)(void*, std::int32_t);
    unsigned char (*write)(const void*, std::int32_t);
    std::uint32_t offset;
    std::size_t size;
};

const RecordCase records[] = {
    {"FTMFlagInfo", ReadFTMFlagInfo, WriteFTMFlagInfo, ftmFlagOffset, 4},
    {"ProductionParam", ReadProductionParam, WriteProductionParam, productionParamOffset, 160},
    {"BTAddrInfo", ReadBTAddrInfo, WriteBTAddrInfo, tavik::sim::nv::btAddrInfoOffset, 12},
};

using DiagE2eNv = DiagPhoneTest;

TEST_F(DiagE2eNv, EveryRecordIsWrittenIntoAndReadFromTheFlashImage) {
    ASSERT_TRUE(InitNVComm(port()));
    for (const auto& r : records) {
        const Bytes written = Pattern(r.size, 0x70);  // holds 0x7D and 0x7E: escaped on the wire
        EXPECT_TRUE(r.write(written.data(), std::int32_t(r.size))) << r.name;
        EXPECT_EQ(Flash(r.offset, r.size), written) << r.name;

        const Bytes stored = Pattern(r.size, 0x21);
        PutFlash(r.offset, stored);
        Bytes read(r.size, 0);
        EXPECT_TRUE(r.read(read.data(), std::int32_t(r.size))) << r.name;
        EXPECT_EQ(read, stored) << r.name;
    }
    const std::uint32_t downloadRequest = 0xFFFF0000;
    EXPECT_TRUE(WriteNVParam(std::int32_t(downloadFlagOffset), 4, &downloadRequest));
    EXPECT_TRUE(CloseNVComm());
    EXPECT_EQ(Flash(downloadFlagOffset, 4), (Bytes{0x00, 0x00, 0xFF, 0xFF}));

    // The dump shows what an operator needs to see of the same records.
    const auto dump = sim.dump();
    EXPECT_EQ(dump.at("download-flag"), "0xFFFF0000");
    const Bytes bt = Pattern(12, 0x21);
    char address[16];
    std::snprintf(address, sizeof address, "%02x%02x%02x%02x%02x%02x", bt[9], bt[8], bt[7], bt[6], bt[5], bt[4]);
    EXPECT_EQ(dump.at("bt-addr"), address);
    EXPECT_EQ(LogLines("nv: NV connection open"), 1);
    EXPECT_EQ(LogLines("nv: NV connection closed"), 1);
}

TEST_F(DiagE2eNv, AFreshPhoneCarriesItsIdentityAndARestartKeepsWhatWasWritten) {
    const auto fresh = sim.dump();
    EXPECT_EQ(fresh.at("bt-addr"), "0002c7a1b2c3");
    EXPECT_EQ(fresh.at("imei"), tavik::sim::nv::defaultImei);

    ASSERT_TRUE(InitNVComm(port()));
    const Bytes bt = {0, 0, 0, 0, 0x56, 0x34, 0x12, 0x9A, 0x78, 0x00, 0xEE, 0xEE};
    EXPECT_TRUE(WriteBTAddrInfo(bt.data(), 12));
    EXPECT_TRUE(CloseNVComm());

    // A new emulator on the same state: seeding never overwrites a record.
    ASSERT_TRUE(sim.stop());
    ASSERT_TRUE(sim.start(Options()));
    EXPECT_EQ(Flash(tavik::sim::nv::btAddrInfoOffset, 12), bt);
    EXPECT_EQ(sim.dump().at("bt-addr"), "00789a123456");
}

// One row per knob: what each of three NV operations gives under it. The
// operations are those of the station program: a read of the flag word and
// ProductionParam, a write of both, and the download-mode flag.
struct NvKnobCase {
    const char* knob;
    int value;
    bool readSucceeds;
    bool ftmFlagLands;  // the write's first transfer reaches the flash
    bool writeSucceeds;
    bool downloadFlagSucceeds;
};

void PrintTo(const NvKnobCase& c, std::ostream* os) { *os << c.knob << ' ' << c.value; }

class DiagE2eNvKnobs : public DiagPhoneTest, public ::testing::WithParamInterface<NvKnobCase> {};

// Every transfer is closed again after a good open, as the station program does.
bool RunNv(const char* port, const std::function<bool()>& transfers) {
    if (!InitNVComm(port)) return false;
    const bool moved = transfers();
    return CloseNVComm() && moved;
}

TEST_P(DiagE2eNvKnobs, GiveAFailureNeverAHangOrAFalseSuccess) {
    const auto& c = GetParam();
    const Bytes oldFlag = Flash(ftmFlagOffset, 4);
    const Bytes oldParam = Flash(productionParamOffset, 160);
    const Bytes oldDownload = Flash(downloadFlagOffset, 4);
    ASSERT_TRUE(Fault(c.knob, c.value));

    Bytes flag(4, 0x5A), param(160, 0x5A);
    const bool read = RunNv(port(), [&] { return ReadFTMFlagInfo(flag.data(), 4) && ReadProductionParam(param.data(), 160); });
    EXPECT_EQ(read, c.readSucceeds);
    if (read) {
        EXPECT_EQ(param, oldParam);
    }

    const Bytes newFlag = {0x00, 0x00, 0xFF, 0xFF};
    const Bytes newParam = Pattern(160, 0x70);
    const bool write = RunNv(port(), [&] { return WriteFTMFlagInfo(newFlag.data(), 4) && WriteProductionParam(newParam.data(), 160); });
    EXPECT_EQ(write, c.writeSucceeds);
    EXPECT_EQ(Flash(ftmFlagOffset, 4), c.ftmFlagLands ? newFlag : oldFlag);
    EXPECT_EQ(Flash(productionParamOffset, 160), c.writeSucceeds ? newParam : oldParam);

    const std::uint32_t request = 0xFFFF0000;
    const bool download = RunNv(port(), [&] { return WriteNVParam(std::int32_t(downloadFlagOffset), 4, &request) != 0; });
    EXPECT_EQ(download, c.downloadFlagSucceeds);
    EXPECT_EQ(Flash(downloadFlagOffset, 4), download ? Bytes({0x00, 0x00, 0xFF, 0xFF}) : oldDownload);

    // Once the knob is cleared the phone serves the road again.
    ASSERT_TRUE(sim.command("fault clear").ok);
    EXPECT_TRUE(RunNv(port(), [&] { return ReadProductionParam(param.data(), 160) != 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Nv, DiagE2eNvKnobs,
    ::testing::Values(NvKnobCase{"fail-nv-link", 1, false, false, false, false},
                      NvKnobCase{"fail-nv-transfer", 1, false, false, false, false},
                      NvKnobCase{"fail-nv-transfer", 2, false, true, false, true},
                      NvKnobCase{"read-only-record", 2, true, true, false, true},
                      NvKnobCase{"read-only-record", 4, true, true, true, false},
                      NvKnobCase{"drop-line", 1, false, false, false, false},
                      NvKnobCase{"no-reply", 1, false, false, false, false},
                      NvKnobCase{"garbage", 1, false, false, false, false}),
    [](const auto& info) {
        std::string name = std::string(info.param.knob) + "_" + std::to_string(info.param.value);
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

}  // namespace
}  // namespace e2e::diag
