// Benchory's engine operations through the real engine library against the
// real emulator: the IMEI, backups and restores of the three groups, the
// ping's 40 tries, the fault knobs of the engine traffic and backup files
// that must not reach the phone.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "BackupFile.h"
#include "Crc16.h"
#include "DiagPhone.h"
#include "DiagnosticPort.h"
#include "EngineOperations.h"
#include "FileFind.h"
#include "Kelmar.h"
#include "Messages.h"
#include "NvLayout.h"
#include "ProgramFolder.h"
#include "TestPhone.h"

namespace e2e::diag {
namespace {

namespace nv = tavik::sim::nv;
namespace fs = std::filesystem;

// Formats the CRC the way the dump's "-group-crc16" entries are compared here, as in "0x1A2B"; the
// 8-byte buffer fits "0x", four digits and the terminator.
std::string HexCrc(const Bytes& bytes) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", unsigned(diagframe::Crc16(bytes)));
    return text;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
Bytes ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces any existing content. The temporary stream is closed at the end of the statement, so
// the file is complete before the next restore reads it.
void WriteAll(const fs::path& file, const Bytes& bytes) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class DiagE2eEngine : public DiagPhoneTest {
protected:
    // A failed ASSERT in the base SetUp only leaves that function, so the check stops the engine
    // from starting against a phone that never booted.
    void SetUp() override {
        DiagPhoneTest::SetUp();
        if (HasFatalFailure()) return;
        EngineStart();
        // The phone stays in TAT mode until its next handshake or restart.
        ASSERT_TRUE(benchory::EnterTatMode(port(), 5));
    }
    // Trace files carry this process's id in their names, so only this run's traces are deleted
    // from the program folder.
    void TearDown() override {
        EngineStop();
        pc::DeleteFiles(pc::ProgramFolder(), "DllEngineErrorTrace-*-" + std::to_string(::getpid()) + ".txt");
    }
    std::vector<std::string> Files(const std::string& pattern) const {
        return pc::FindFiles(folder.path().string(), pattern);
    }
    // Expects exactly one match. With none, it returns an empty path instead of indexing an empty
    // list, so the following restore fails cleanly.
    fs::path OnlyFile(const std::string& pattern) const {
        const auto files = Files(pattern);
        EXPECT_EQ(files.size(), 1u) << pattern;
        return files.empty() ? fs::path() : folder.path() / files[0];
    }

    nv::testing::TempFolder folder;
};

TEST_F(DiagE2eEngine, ImeiIsReadAndWrittenWithTheFifteenthDigitLeftAsItWas) {
    char imei[16];
    ASSERT_TRUE(benchory::EngineReadImei(port(), imei));
    EXPECT_STREQ(imei, nv::defaultImei);
    EXPECT_EQ(sim.dump().at("imei"), imei);

    const Bytes before = Group(diagframe::groupImei);
    ASSERT_TRUE(benchory::EngineWriteImei(port(), "987654321098765"));
    const Bytes after = Group(diagframe::groupImei);
    // The 14 leading digits are stored as packed BCD in bytes 8 to 14: "98765432109876" becomes
    // 0x98 0x76 0x54 0x32 0x10 0x98 0x76.
    EXPECT_EQ(Bytes(after.begin() + 8, after.begin() + 15), (Bytes{0x98, 0x76, 0x54, 0x32, 0x10, 0x98, 0x76}));
    // The written fifteenth digit, 5, is dropped. The phone puts its own check digit, 7, in the
    // high nibble of byte 15, and the low nibble keeps whatever was there.
    EXPECT_EQ(after[15], 0x70 | (before[15] & 0x0F)) << "the phone's check digit, the engine data beside it kept";
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 8, after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + 16, before.end(), after.begin() + 16));
    ASSERT_TRUE(benchory::EngineReadImei(port(), imei));
    // The read-back text ends in the phone's check digit, 7, not the 5 that was sent.
    EXPECT_STREQ(imei, "987654321098767");
    EXPECT_EQ(sim.dump().at("imei"), "987654321098767");

    // This text has the same 14 leading digits, so the stored group must stay byte for byte the
    // same.
    ASSERT_TRUE(benchory::EngineWriteImei(port(), "987654321098760"));
    EXPECT_EQ(Group(diagframe::groupImei), after) << "a text differing only in digit 15 changes nothing";

    // The NV library, Benchory's own exchanges and the engine take turns on
    // the one port, each closing it for the next.
    Bytes bt(12);
    ASSERT_TRUE(InitNVComm(port()));
    EXPECT_TRUE(ReadBTAddrInfo(bt.data(), 12));
    EXPECT_TRUE(CloseNVComm());
    std::uint8_t mode = 0;
    EXPECT_TRUE(benchory::QueryPhoneMode(port(), mode));
    EXPECT_TRUE(benchory::EngineReadImei(port(), imei));
    // Equal counts of open and closed lines show that each engine connection opened during the
    // test was also closed.
    EXPECT_EQ(LogLines("nv: engine connection open"), LogLines("nv: engine connection closed"));
}

struct GroupCase {
    const char* key;  // in the dump
    std::uint32_t group;
    bool (*backup)(const char*, const char*);
    bool (*restore)(const char*, const char*);
    const char* pattern;
};

// The file patterns embed the phone's IMEI, and the wildcard covers the rest of each backup's
// name.
const GroupCase groups[] = {
    {"imei", diagframe::groupImei, benchory::EngineBackupImei, benchory::EngineRestoreImei, "IMEI_351234567890124_*.ime"},
    {"adc", diagframe::groupAdc, benchory::EngineBackupAdc, benchory::EngineRestoreAdc, "ADC_351234567890124_*.pat"},
    {"radio", diagframe::groupRadio, benchory::EngineBackupRadio, benchory::EngineRestoreRadio, "Radio_351234567890124_*.rad"},
};

TEST_F(DiagE2eEngine, BackupAndRestoreRoundTripEachGroup) {
    for (const auto& g : groups) {
        const std::string crcKey = std::string(g.key) + "-group-crc16";
        const Bytes original = Group(g.group);
        // Before anything changes, the dump's CRC must match the one computed from the flash
        // image.
        EXPECT_EQ(sim.dump().at(crcKey), HexCrc(original)) << g.key;

        ASSERT_TRUE(g.backup(port(), folder.path().c_str())) << g.key;
        // The backup call leaves the process's current directory at the backup folder.
        EXPECT_TRUE(fs::equivalent(fs::current_path(), folder.path())) << "the backup folder stays current";
        const fs::path file = OnlyFile(g.pattern);

        Bytes other = original;
        // Inverting each byte makes every byte differ from the original, so a restore that wrote
        // nothing cannot pass the comparison below.
        for (auto& b : other) b = std::uint8_t(~b);
        PutGroup(g.group, other);
        EXPECT_EQ(sim.dump().at(crcKey), HexCrc(other)) << g.key;

        ASSERT_TRUE(g.restore(port(), file.c_str())) << g.key;
        EXPECT_EQ(Group(g.group), original) << g.key;
        EXPECT_EQ(sim.dump().at(crcKey), HexCrc(original)) << g.key;
    }
}

struct PingCase {
    int notReady;  // pings answered "not ready" before the phone answers
    bool succeeds;
};

void PrintTo(const PingCase& c, std::ostream* os) { *os << "ping-after " << c.notReady; }

class DiagE2eEnginePing : public DiagE2eEngine, public ::testing::WithParamInterface<PingCase> {};

// With ping-after 39, the first 39 pings are answered "not ready" and the 40th succeeds. With 40,
// all forty fail and no 41st ping is sent.
TEST_P(DiagE2eEnginePing, FortyPingsAtMostThenOneClose) {
    const auto& c = GetParam();
    ASSERT_TRUE(Fault("ping-after", c.notReady));
    char imei[16] = "untouched";
    EXPECT_EQ(benchory::EngineReadImei(port(), imei), c.succeeds);
    if (!c.succeeds) {
        EXPECT_STREQ(imei, "untouched");
    }

    // Caps the expected count at 40, since the engine never sends more pings.
    EXPECT_EQ(LogLines(": not ready"), std::min(c.notReady, 40)) << sim.log();
    EXPECT_EQ(LogLines("engine ping 40 answered"), c.succeeds ? 1 : 0);
    EXPECT_EQ(LogLines("engine ping 41"), 0);
    // Even when the ping fails, exactly one connection is opened and then closed.
    EXPECT_EQ(LogLines("nv: engine connection open"), 1);
    EXPECT_EQ(LogLines("nv: engine connection closed"), 1);
    EXPECT_EQ(LogLines("engine read of the IMEI group"), 0) << "no transfer after a failed ping";
}

INSTANTIATE_TEST_SUITE_P(Engine, DiagE2eEnginePing,
                         ::testing::Values(PingCase{39, true}, PingCase{40, false}),
                         [](const auto& info) {
                             return info.param.succeeds ? std::string("AnswerOnTheFortiethTry")
                                                        : std::string("NoAnswerInForty");
                         });

struct EngineKnobCase {
    const char* knob;
    int value;
    bool writesLand;   // the data reached the phone although the operation failed
    bool backupFiled;  // a backup file was written although the operation failed
};

void PrintTo(const EngineKnobCase& c, std::ostream* os) { *os << c.knob; }

class DiagE2eEngineKnobs : public DiagE2eEngine, public ::testing::WithParamInterface<EngineKnobCase> {};

// The ADC backup is taken before any knob is set. The group is then filled with 0x33, so a restore
// that lands shows as a change back to adc.
TEST_P(DiagE2eEngineKnobs, GiveAFailureNeverAHangOrAFalseSuccess) {
    const auto& c = GetParam();
    ASSERT_TRUE(benchory::EngineBackupAdc(port(), folder.path().c_str()));
    const fs::path adcBackup = OnlyFile("ADC_*.pat");
    const Bytes adc = Group(diagframe::groupAdc);
    const Bytes imeiGroup = Group(diagframe::groupImei);
    const Bytes radio = Group(diagframe::groupRadio);
    const Bytes otherAdc(adc.size(), 0x33);
    PutGroup(diagframe::groupAdc, otherAdc);
    ASSERT_TRUE(Fault(c.knob, c.value));

    // Only the radio backup can file a result. Under fail-engine-close the file is written even
    // though the call reports failure.
    EXPECT_FALSE(benchory::EngineBackupRadio(port(), folder.path().c_str()));
    EXPECT_EQ(Files("Radio_*.rad").size(), c.backupFiled ? 1u : 0u);
    char imei[16] = "untouched";
    EXPECT_FALSE(benchory::EngineReadImei(port(), imei));
    EXPECT_STREQ(imei, "untouched");
    EXPECT_FALSE(benchory::EngineRestoreAdc(port(), adcBackup.c_str()));
    // writesLand is true only for fail-engine-close: the data reaches the phone, but the failed
    // close still makes the call return false.
    EXPECT_EQ(Group(diagframe::groupAdc), c.writesLand ? adc : otherAdc);
    EXPECT_FALSE(benchory::EngineWriteImei(port(), "111111111111110"));
    // The IMEI group changes exactly when writes land; the radio group is only read, so it never
    // changes.
    EXPECT_EQ(Group(diagframe::groupImei) == imeiGroup, !c.writesLand);
    EXPECT_EQ(Group(diagframe::groupRadio), radio);

    // Clearing every knob must bring the engine road back without restarting the phone.
    ASSERT_TRUE(sim.command("fault clear").ok);
    EXPECT_TRUE(benchory::EngineReadImei(port(), imei)) << "the phone serves the engine again";
}

INSTANTIATE_TEST_SUITE_P(
    Engine, DiagE2eEngineKnobs,
    ::testing::Values(EngineKnobCase{"ping-after", 40, false, false},
                      EngineKnobCase{"fail-engine-close", 1, true, true},
                      EngineKnobCase{"drop-line", 1, false, false},
                      EngineKnobCase{"no-reply", 1, false, false},
                      EngineKnobCase{"garbage", 1, false, false}),
    [](const auto& info) {
        // Replaces hyphens because gtest accepts only letters, digits and underscores in parameter
        // names.
        std::string name = info.param.knob;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

TEST_F(DiagE2eEngine, DamagedTruncatedOrForeignBackupsAreRefusedAndThePhoneKeepsItsData) {
    ASSERT_TRUE(benchory::EngineBackupAdc(port(), folder.path().c_str()));
    ASSERT_TRUE(benchory::EngineBackupImei(port(), folder.path().c_str()));
    const fs::path adcFile = OnlyFile("ADC_*.pat");
    const fs::path imeiFile = OnlyFile("IMEI_*.ime");
    const Bytes good = ReadAll(adcFile);
    // A good ADC backup is exactly the header plus one ADC record, so each bad case below breaks
    // its size or content in a known way.
    ASSERT_EQ(good.size(), sorbel::backupHeaderSize + diagframe::adcRecordSize);

    // The 0x33 fill differs from the backed-up record, so any restore that reached the phone would
    // show in the comparison.
    const Bytes kept(diagframe::adcRecordSize, 0x33);
    PutGroup(diagframe::groupAdc, kept);
    const Bytes radio = Group(diagframe::groupRadio);

    struct Bad {
        const char* name;
        std::function<Bytes()> bytes;
    };
    const Bad bad[] = {
        {"record byte flipped", [&] { Bytes f = good; f[sorbel::backupHeaderSize + 3] ^= 0x10; return f; }},
        {"header byte flipped", [&] { Bytes f = good; f[21] ^= 0x01; return f; }},
        {"one byte short", [&] { return Bytes(good.begin(), good.end() - 1); }},
        {"one byte long", [&] { Bytes f = good; f.push_back(0); return f; }},
        {"header only", [&] { return Bytes(good.begin(), good.begin() + sorbel::backupHeaderSize); }},
        {"empty", [] { return Bytes{}; }},
        {"not a backup", [] { return Bytes{'A', 'D', 'C', '=', '1', '\n'}; }},
        {"an IMEI backup named .pat", [&] { return ReadAll(imeiFile); }},
    };
    int n = 0;
    for (const auto& b : bad) {
        // Each case writes its own file, bad0.pat to bad7.pat, so no case reads a file left by
        // another.
        const fs::path file = folder.path() / ("bad" + std::to_string(n++) + ".pat");
        WriteAll(file, b.bytes());
        EXPECT_FALSE(benchory::EngineRestoreAdc(port(), file.c_str())) << b.name;
        EXPECT_EQ(Group(diagframe::groupAdc), kept) << b.name;
    }
    EXPECT_FALSE(benchory::EngineRestoreAdc(port(), (folder.path() / "missing.pat").c_str()));
    // Even a well-formed ADC backup is refused by the radio restore.
    EXPECT_FALSE(benchory::EngineRestoreRadio(port(), adcFile.c_str())) << "an ADC backup is no Radio data";
    EXPECT_EQ(Group(diagframe::groupAdc), kept);
    EXPECT_EQ(Group(diagframe::groupRadio), radio);
    // No engine write line in the log shows that every refusal happened before any transfer to the
    // phone.
    EXPECT_EQ(LogLines("engine write of the"), 0) << "nothing reached the phone";
    EXPECT_EQ(LogLines("nv: engine connection open"), LogLines("nv: engine connection closed"));
}

}  // namespace
}  // namespace e2e::diag
