#include "InputChecks.h"
#include "Result.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace benchory::cli {
namespace {

namespace fs = std::filesystem;

TEST(InputChecks, ImeiMustBeFifteenDigits) {
    struct Case {
        const char* imei;
        bool ok;
    };
    static const Case cases[] = {
        {"490154203237518", true},  {"49015420323751", false},  {"4901542032375180", false},
        {"49015420323751a", false}, {" 90154203237518", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckImei(c.imei).empty(), c.ok) << c.imei;
}

TEST(InputChecks, BtAddressIsRefusedWhereTheDialogWouldStoreSomethingElse) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t value;
    };
    static const Case cases[] = {
        {"00025b00a5a5", true, 0x00025b00a5a5},
        {"00025B00A5A5", true, 0x00025b00a5a5},
        {"000000000001", true, 1},
        {"0000009e8b40", true, 0x9e8b40},
        {"0000009e8b3f", false, 0},  // reserved inquiry access codes
        {"1234569e8b00", false, 0},
        {"000000000000", false, 0},
        {"ffffffffffff", false, 0},
        {"00025b00a5zz", false, 0},  // the dialog would store 00025b00a5
        {"0x025b00a5a5", false, 0},
        {"00:02:5b:00:a5:a5", false, 0},
        {"00025b00a5a", false, 0},
    };
    for (const auto& c : cases) {
        std::uint64_t value = 0;
        EXPECT_EQ(CheckBtAddress(c.text, value).empty(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(InputChecks, FsnFitsItsField) {
    EXPECT_TRUE(CheckFsn("").empty());
    EXPECT_TRUE(CheckFsn(std::string(64, 'S')).empty());
    EXPECT_FALSE(CheckFsn(std::string(65, 'S')).empty());
}

TEST(InputChecks, StationAssignments) {
    std::vector<StationAssignment> out;
    ASSERT_EQ(ParseStationAssignments({"Calibration=Done", "final-test=todo", "BOARD MMI=0", "write imei=1"}, out), "");
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].station, 0);
    EXPECT_TRUE(out[0].done);
    EXPECT_EQ(out[1].station, 1);
    EXPECT_FALSE(out[1].done);
    EXPECT_EQ(out[2].station, 2);
    EXPECT_EQ(out[3].station, 5);

    ASSERT_EQ(ParseStationAssignments({"all=done", "Antenna Test=To do"}, out), "");
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out.back().station, 4);
    EXPECT_FALSE(out.back().done);

    const std::vector<std::vector<std::string>> refused = {
        {}, {"Calibration"}, {"Calibration=maybe"}, {"Packing=done"}, {"=done"}, {"Calibration=Done", "x=1"}};
    for (const auto& items : refused) {
        std::vector<StationAssignment> untouched{{3, true}};
        EXPECT_FALSE(ParseStationAssignments(items, untouched).empty()) << (items.empty() ? "" : items.back());
        EXPECT_EQ(untouched.size(), 1u);
    }
}

TEST(InputChecks, BackupFoldersAndRestoreFiles) {
    char pattern[] = "/tmp/benchory-cli-checks-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    std::ofstream(dir / "phone.rad") << "x";
    std::ofstream(dir / "PHONE.IME") << "x";
    std::ofstream(dir / "phone.txt") << "x";

    EXPECT_TRUE(CheckBackupFolder(dir).empty());
    EXPECT_FALSE(CheckBackupFolder(dir / "missing").empty());
    EXPECT_FALSE(CheckBackupFolder(dir / "phone.rad").empty());
    EXPECT_FALSE(CheckBackupFolder(fs::path("/") / std::string(260, 'd')).empty());

    EXPECT_TRUE(CheckRestoreFile(dir / "phone.rad", BackupGroup::Radio).empty());
    EXPECT_TRUE(CheckRestoreFile(dir / "PHONE.IME", BackupGroup::Imei).empty());
    EXPECT_FALSE(CheckRestoreFile(dir / "phone.rad", BackupGroup::Adc).empty());
    EXPECT_FALSE(CheckRestoreFile(dir / "phone.txt", BackupGroup::Radio).empty());
    EXPECT_FALSE(CheckRestoreFile(dir / "missing.rad", BackupGroup::Radio).empty());
    EXPECT_FALSE(CheckRestoreFile(dir, BackupGroup::Radio).empty());

    EXPECT_EQ(ParseBackupGroup("Radio"), BackupGroup::Radio);
    EXPECT_EQ(ParseBackupGroup("ADC"), BackupGroup::Adc);
    EXPECT_EQ(ParseBackupGroup("flash"), std::nullopt);
    fs::remove_all(dir);
}

TEST(Result, KeepsTheWorstOutcome) {
    Result r;
    r.Fail(ExitCode::lost, "gone");
    r.Fail(ExitCode::failed, "later error");
    EXPECT_EQ(r.code, ExitCode::lost);
    EXPECT_EQ(r.error, "gone");
    r.Fail(ExitCode::auditFailed, "not recorded");
    EXPECT_EQ(r.code, ExitCode::lost);

    Result s;
    s.Fail(ExitCode::failed, "read back differs");
    s.Fail(ExitCode::auditFailed, "not recorded");
    EXPECT_EQ(s.code, ExitCode::auditFailed);
    const Json j = ResultJson("stations set", s);
    EXPECT_EQ(j["outcome"], "audit-failed");
    EXPECT_EQ(j["exitCode"], 6);
    EXPECT_EQ(j["road"], nullptr);
}

}  // namespace
}  // namespace benchory::cli
