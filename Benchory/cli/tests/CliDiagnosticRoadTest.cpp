// benchory-cli against a phone in calibration mode: the diagnostic port,
// with the NV library and the engine behind it.
#include "CliFixture.h"

#include "StationTable.h"

namespace benchory::cli::testing {
namespace {

// Every test here starts from a phone emulated in calibration mode, with the fixture's default
// boot delay of 50 ms, so each command goes through the diagnostic port.
class CliDiagnosticRoad : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        StartPhone("calibration");
    }
};

TEST_F(CliDiagnosticRoad, IdentityWrittenReadBackAndRecordedWithoutLosingTheStations) {
    // Setting two stations to done is what makes the later read-back meaningful: the identity
    // write must carry these states through unchanged.
    auto stations = Run({"--json", "stations", "set", "Calibration=done", "Final Test=done"});
    ASSERT_EQ(stations.exitCode, 0) << Describe(stations);
    EXPECT_EQ(stations.first()["road"], "diagnostic");
    EXPECT_EQ(stations.first()["port"], "COM7");
    // The ftmFlag reported by the command must match what the emulated phone holds, so the JSON
    // value is a read-back and not an echo of the request.
    EXPECT_EQ(stations.first()["ftmFlag"], "0xFFFF0000");
    EXPECT_EQ(Dump("ftm-flag"), "0xFFFF0000");

    auto set = Run({"--json", "identity", "set", "--fsn", "SN-000123", "--imei", "490154203237518", "--bt-address",
                    "00025B00A5A5"});
    ASSERT_EQ(set.exitCode, 0) << Describe(set);
    EXPECT_EQ(set.first()["identity"]["fsn"], "SN-000123");
    // The address was given as 00025B00A5A5 and comes back as 00025b00a5a5: the identity and the
    // phone hold it in lower case.
    EXPECT_EQ(set.first()["identity"]["btAddress"], "00025b00a5a5");
    EXPECT_EQ(Dump("fsn"), "SN-000123");
    EXPECT_EQ(Dump("bt-addr"), "00025b00a5a5");
    // Only the first 14 IMEI digits are compared, so how the phone stores the fifteenth digit does
    // not matter here.
    EXPECT_EQ(Dump("imei").substr(0, 14), "49015420323751");
    // The whole record went back: the stations set before are still Done,
    // and the IMEI write marked its own station.
    EXPECT_EQ(Dump("state.Calibration"), "0x00000000");
    EXPECT_EQ(Dump("state.Final Test"), "0x00000000");
    EXPECT_EQ(Dump("state.Write IMEI"), "0x00000000");
    // Antenna Test was never set, so it keeps its earlier value; only the named stations and Write
    // IMEI change.
    EXPECT_EQ(Dump("state.Antenna Test"), "0xFFFF0000");

    auto get = Run({"--json", "identity", "get"});
    ASSERT_EQ(get.exitCode, 0) << Describe(get);
    // A fresh identity get must return exactly the identity that the set reported after writing.
    EXPECT_EQ(get.first()["identity"], set.first()["identity"]);
    auto states = Run({"--json", "stations", "get"});
    ASSERT_EQ(states.exitCode, 0) << Describe(states);
    EXPECT_EQ(states.first()["stations"]["Write IMEI"], "Done");
    EXPECT_EQ(states.first()["stations"]["Calibration"], "Done");
    // The messages array is compared verbatim, trailing tab included.
    EXPECT_EQ(states.first()["messages"], json::array({"Reset FTM State ok!\t"}));

    // Only what is given is written.
    auto btOnly = Run({"--json", "identity", "set", "--bt-address", "0000009e8b40"});
    ASSERT_EQ(btOnly.exitCode, 0) << Describe(btOnly);
    EXPECT_EQ(Dump("fsn"), "SN-000123");
    EXPECT_EQ(Dump("bt-addr"), "0000009e8b40");

    // Three writes were audited in order: stations set, the full identity set, then the
    // address-only set.
    const auto records = AuditRecords();
    ASSERT_EQ(records.size(), 3u);
    const auto& identity = records[1];
    EXPECT_EQ(identity.operation, "identity set");
    EXPECT_EQ(identity.road, "diagnostic");
    EXPECT_EQ(identity.port, "COM7");
    EXPECT_EQ(identity.outcome, AuditOutcome::ok);
    EXPECT_EQ(identity.after.fsn, "SN-000123");
    EXPECT_EQ(identity.after.btAddress, "00025b00a5a5");
    EXPECT_TRUE(identity.before.imei.has_value());
    // The written list keeps the values as the user typed them, upper-case address included, while
    // after holds the phone's lower-case form.
    EXPECT_EQ(identity.written, (std::vector<std::pair<std::string, std::string>>{
                                    {"fsn", "SN-000123"}, {"imei", "490154203237518"}, {"btAddress", "00025B00A5A5"}}));
    EXPECT_EQ(records[2].written, (std::vector<std::pair<std::string, std::string>>{{"btAddress", "0000009e8b40"}}));
    // The second identity write's before is the first write's result, so each record's before is
    // read from the phone just ahead of its own write.
    EXPECT_EQ(records[2].before.btAddress, "00025b00a5a5");
}

TEST_F(CliDiagnosticRoad, EachGroupBacksUpAndRestores) {
    struct Case {
        const char* group;
        const char* extension;
    };
    // Each group maps to the single file extension its backup must produce, for example the adc
    // group yields one .pat file.
    static const Case cases[] = {{"imei", ".ime"}, {"adc", ".pat"}, {"radio", ".rad"}};
    for (const auto& c : cases) {
        const fs::path folder = tmp / c.group;
        fs::create_directories(folder);
        auto backup = Run({"--json", "backup", c.group, folder.string()});
        ASSERT_EQ(backup.exitCode, 0) << c.group << "\n" << Describe(backup);
        ASSERT_EQ(backup.first()["files"].size(), 1u) << c.group;
        const fs::path file = backup.first()["files"][0].get<std::string>();
        EXPECT_EQ(file.extension(), c.extension);
        EXPECT_TRUE(fs::is_regular_file(file));

        auto restore = Run({"--json", "restore", c.group, file.string()});
        ASSERT_EQ(restore.exitCode, 0) << c.group << "\n" << Describe(restore);
        // A restore of the file just taken must leave the identity as it was before the restore.
        EXPECT_EQ(restore.first()["identity"], restore.first()["before"]) << c.group;
    }
    // Only the three restores are audited; the three backups leave no record.
    const auto records = AuditRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].operation, "restore imei");
    EXPECT_EQ(records[2].operation, "restore radio");
    for (const auto& r : records) {
        EXPECT_EQ(r.outcome, AuditOutcome::ok);
        // Both before and after must hold an IMEI, so each restore read the identity on both sides
        // of the write.
        EXPECT_TRUE(r.before.imei && r.after.imei);
    }
}

TEST_F(CliDiagnosticRoad, ModeCommandsAndTheirFailures) {
    // status and wait must both find the phone on COM7 and report the same mode byte.
    for (const char* command : {"status", "wait"}) {
        auto found = Run({"--json", command});
        ASSERT_EQ(found.exitCode, 0) << command << "\n" << Describe(found);
        EXPECT_EQ(found.first()["road"], "diagnostic");
        EXPECT_EQ(found.first()["port"], "COM7");
        EXPECT_EQ(found.first()["mode"], "0xC0");
    }

    auto tat = Run({"--json", "tat"});
    ASSERT_EQ(tat.exitCode, 0) << Describe(tat);
    EXPECT_EQ(tat.first()["messages"], json::array({"Set TAT Mode ok!\t"}));
    // tat and atcmd each switch the emulated link, which the sim reports as diag-link.
    EXPECT_EQ(sim.status()["diag-link"], "tat");

    auto at = Run({"--json", "atcmd"});
    ASSERT_EQ(at.exitCode, 0) << Describe(at);
    EXPECT_EQ(sim.status()["diag-link"], "at");

    // From here the phone refuses TAT mode until the fault is cleared.
    ASSERT_TRUE(sim.command("fault refuse-tat 1").ok);
    auto refused = Run({"--json", "tat"});
    // A refusal by the phone gives exit 4 with outcome failed, which is distinct from the input
    // refusal's 2.
    EXPECT_EQ(refused.exitCode, 4) << Describe(refused);
    EXPECT_EQ(refused.first()["outcome"], "failed");
    EXPECT_EQ(refused.first()["messages"], json::array({"Set TAT Mode error!\t"}));

    // A phone that will not switch to TAT mode cannot be read or written by
    // the engine either: the failure is the phone's, not a success.
    auto identity = Run({"--json", "identity", "get"});
    EXPECT_EQ(identity.exitCode, 4) << Describe(identity);
    // The IMEI comes back null while the FSN is still read, so a partial read is reported with
    // both the values it got and a failing exit code.
    EXPECT_EQ(identity.first()["identity"]["imei"], nullptr);
    EXPECT_NE(identity.first()["identity"]["fsn"], nullptr);
    // FSN and address go through the NV library alone: they are written and
    // checked all the same.
    auto nvOnly = Run({"--json", "identity", "set", "--fsn", "SN-NV", "--bt-address", "00025b00a5a5"});
    EXPECT_EQ(nvOnly.exitCode, 0) << Describe(nvOnly);
    EXPECT_EQ(Dump("fsn"), "SN-NV");

    ASSERT_TRUE(sim.command("fault clear").ok);
    // The fault makes the phone report mode 0x01 instead of the 0xC0 seen above, so status fails
    // with exit 4 and the message quotes the byte.
    ASSERT_TRUE(sim.command("fault mode-byte 1").ok);
    auto status = Run({"--json", "status"});
    EXPECT_EQ(status.exitCode, 4) << Describe(status);
    EXPECT_EQ(status.first()["mode"], "0x01");
    EXPECT_EQ(status.first()["messages"], json::array({"UE not entry calibration mode!(Mode = 0x01)\t"}));
}

TEST_F(CliDiagnosticRoad, FactoryModeRestartsAndDownloadModeSetsTheFlag) {
    const int boots = BootCount();
    auto factory = Run({"--json", "factory-mode"});
    ASSERT_EQ(factory.exitCode, 0) << Describe(factory);
    // factory-mode restarts the phone, seen as exactly one more boot.
    EXPECT_TRUE(Eventually([&] { return BootCount() == boots + 1; }));
    // The next command must wait for the phone to finish booting before it can reach it.
    ASSERT_TRUE(sim.waitBooted());

    // --yes stands in for the terminal confirmation that download-mode otherwise needs.
    auto download = Run({"--json", "--yes", "download-mode"});
    ASSERT_EQ(download.exitCode, 0) << Describe(download);
    EXPECT_EQ(download.first()["restart"], "sent");
    // The request word lands at the download-mode flag offset before the phone restarts into
    // download mode.
    EXPECT_EQ(sim.readWord(downloadModeFlagOffset), downloadModeRequest);
    EXPECT_TRUE(Eventually([&] { return sim.status()["mode"] == "download"; }));

    const auto records = AuditRecords();
    // factory-mode leaves no audit record; only download-mode is recorded.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].operation, "download-mode");
    EXPECT_EQ(records[0].port, "COM7");
    // The record still holds the IMEI as read before the restart, since nothing can be read after
    // it.
    EXPECT_TRUE(records[0].before.imei.has_value());
}

TEST_F(CliDiagnosticRoad, PhoneUnpluggedMidRestoreIsLostNeverSuccess) {
    fs::create_directories(tmp / "backup");
    auto backup = Run({"--json", "backup", "radio", (tmp / "backup").string()});
    ASSERT_EQ(backup.exitCode, 0) << Describe(backup);
    const std::string file = backup.first()["files"][0].get<std::string>();

    // At 115200 baud the Radio group takes long enough to be cut.
    ASSERT_TRUE(sim.command("fault pace-115200 1").ok);
    // A fresh boot, so that the link's TAT mode marks this command's work.
    ASSERT_TRUE(sim.command("reboot").ok);
    // Waiting for the link to return to diagnostic ensures the later tat state was set by this
    // restore and not left over from the backup.
    ASSERT_TRUE(Eventually([&] { return sim.status()["diag-link"] == "diagnostic"; }));
    CliProcess cli(Cli(), {"--json", "restore", "radio", file});
    ASSERT_TRUE(cli.started());
    // TAT mode on the link shows the restore has reached the engine's part of the work.
    ASSERT_TRUE(Eventually([&] { return sim.status()["diag-link"] == "tat"; }));
    // The 300 ms pause puts the unplug inside the slowed Radio transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(sim.command("unplug").ok);
    auto run = cli.Wait();
    // Exit 5 with outcome lost means the phone's state is unknown; it is never reported as
    // success.
    EXPECT_EQ(run.exitCode, 5) << Describe(run);
    EXPECT_EQ(run.first()["outcome"], "lost");
    // Every audit record from this run ends as lost, none as ok.
    for (const auto& record : AuditRecords()) EXPECT_EQ(record.outcome, AuditOutcome::lost);
}

}  // namespace
}  // namespace benchory::cli::testing
