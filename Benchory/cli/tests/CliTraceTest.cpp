// What benchory-cli records and prints must be exact and safe: the pending
// record before a write, fields that are not text, control characters, a
// phone that goes away at each step of a command, a file size limit, and
// options that no clock can hold.
#include "CliFixture.h"

#include <csignal>
#include <fstream>
#include <functional>

namespace benchory::cli::testing {
namespace {

class CliTrace : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        StartPhone("calibration");
    }

    // How often the phone's log holds text.
    std::size_t LogCount(const std::string& text) const {
        const std::string log = sim.log();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }

    std::string RadioBackup() {
        fs::create_directories(tmp / "backup");
        auto backup = Run({"--json", "backup", "radio", (tmp / "backup").string()});
        EXPECT_EQ(backup.exitCode, 0) << Describe(backup);
        return backup.first()["files"][0].get<std::string>();
    }
};

TEST_F(CliTrace, ErasedFsnIsGivenAsItsBytesAndMarkedErased) {
    const std::string erased(64, '\xff');
    auto set = Run({"--json", "identity", "set", "--fsn", erased});
    ASSERT_EQ(set.exitCode, 0) << Describe(set);
    const json expected = {{"hex", std::string(128, 'f')}, {"erased", true}};
    EXPECT_EQ(set.first()["identity"]["fsn"], expected);

    auto get = Run({"--json", "identity", "get"});
    ASSERT_EQ(get.exitCode, 0) << Describe(get);
    EXPECT_EQ(get.first()["identity"]["fsn"], expected);

    // The audit log gives the same exact bytes, in the line and read back.
    std::ifstream in(auditLog);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    EXPECT_EQ(json::parse(last)["after"]["fsn"], expected);
    const auto records = AuditRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].after.fsn, erased);
    EXPECT_EQ(records[0].written.at(0).second, erased);

    // On a terminal it shows as hex too, never as raw bytes.
    auto text = Run({"identity", "get"});
    ASSERT_EQ(text.exitCode, 0) << Describe(text);
    EXPECT_NE(text.out.find(std::string(128, 'f')), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find('\xff'), std::string::npos);
}

TEST_F(CliTrace, ControlCharactersFromThePhoneReachTheTerminalEscaped) {
    // An FSN that would clear the screen and retitle the window.
    auto set = Run({"--json", "identity", "set", "--fsn", "SN\x1b[2J\x1b]0;owned\x07\r"});
    ASSERT_EQ(set.exitCode, 0) << Describe(set);
    for (bool terminal : {false, true}) {
        auto get = Run({"identity", "get"}, terminal);
        ASSERT_EQ(get.exitCode, 0) << Describe(get);
        // On a terminal the progress line, when a step lasts long enough to
        // be drawn, clears itself with its own sequence; only that one may pass.
        for (auto at = get.out.find("\r\x1b[K"); at != std::string::npos; at = get.out.find("\r\x1b[K"))
            get.out.erase(at, 4);
        EXPECT_EQ(get.out.find('\x1b'), std::string::npos) << get.out;
        EXPECT_EQ(get.out.find('\x07'), std::string::npos) << get.out;
        EXPECT_NE(get.out.find("fsn: SN\\x1b[2J\\x1b]0;owned\\x07\\r"), std::string::npos) << get.out;
    }
    auto show = Run({"audit", "show"});
    ASSERT_EQ(show.exitCode, 0) << Describe(show);
    EXPECT_EQ(show.out.find('\x1b'), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("fsn=SN\\x1b[2J"), std::string::npos) << show.out;
}

TEST_F(CliTrace, EveryWriteIsRecordedPendingBeforeItsOutcome) {
    auto set = Run({"--json", "stations", "set", "Calibration=done"});
    ASSERT_EQ(set.exitCode, 0) << Describe(set);
    const auto content = ReadAuditLog(auditLog);
    ASSERT_EQ(content.records.size(), 2u);
    const auto& pending = content.records[0];
    const auto& outcome = content.records[1];
    EXPECT_EQ(pending.outcome, AuditOutcome::pending);
    EXPECT_EQ(pending.operation, "stations set");
    EXPECT_FALSE(pending.before.stations.empty());
    EXPECT_TRUE(pending.after.stations.empty());
    EXPECT_EQ(pending.written, outcome.written);
    EXPECT_EQ(outcome.outcome, AuditOutcome::ok);
    EXPECT_FALSE(pending.writeId.empty());
    EXPECT_EQ(pending.writeId, outcome.writeId);
    ASSERT_EQ(content.writes.size(), 1u);
    EXPECT_TRUE(content.writes[0].finished);
    EXPECT_EQ(content.writes[0].startTime, pending.time);
}

TEST_F(CliTrace, AWriteCutShortStillLeavesItsRecord) {
    const std::string file = RadioBackup();
    ASSERT_TRUE(sim.command("fault pace-115200 1").ok);
    const std::size_t openedBefore = LogCount("engine connection open");
    CliProcess cli(Cli(), {"--json", "restore", "radio", file});
    ASSERT_TRUE(cli.started());
    // The restore's own engine connection: the pre-read's was the first.
    ASSERT_TRUE(Eventually([&] { return LogCount("engine connection open") >= openedBefore + 2; }));
    cli.Signal(SIGKILL);
    cli.Wait();

    auto show = Run({"--json", "audit", "show"});
    ASSERT_EQ(show.exitCode, 0) << Describe(show);
    const json records = show.first()["records"];
    ASSERT_EQ(records.size(), 1u) << show.out;  // the backup wrote nothing to the phone
    const json cut = records[0];
    EXPECT_EQ(cut["operation"], "restore radio");
    EXPECT_EQ(cut["outcome"], "pending");
    EXPECT_EQ(cut["finished"], false);
    EXPECT_EQ(cut["written"]["file"], file);
    auto text = Run({"audit", "show"});
    EXPECT_NE(text.out.find("unfinished (no outcome recorded)"), std::string::npos) << text.out;
}

// Under a file size limit that the audit log has reached, a write is refused
// for want of its record, with its exit code: the process is not ended by
// SIGXFSZ half way, and the phone keeps its states.
TEST_F(CliTrace, AFileSizeLimitIsAnErrorNotAnEnd) {
    auto first = Run({"--json", "stations", "set", "Calibration=done"});
    ASSERT_EQ(first.exitCode, 0) << Describe(first);
    const auto limit = fs::file_size(auditLog);
    CliSetup setup = Cli();
    setup.program = "/usr/bin/prlimit";
    auto capped = RunCli(setup, {"--fsize=" + std::to_string(limit), CliProcess::Program().string(), "--json",
                                 "stations", "set", "Calibration=todo"});
    EXPECT_EQ(capped.exitCode, 6) << Describe(capped);
    EXPECT_EQ(fs::file_size(auditLog), limit);
    auto states = Run({"--json", "stations", "get"});
    ASSERT_EQ(states.exitCode, 0) << Describe(states);
    EXPECT_EQ(states.first()["stations"]["Calibration"], "Done");
}

// One command, restore radio, with the phone unplugged at each of its steps:
// a phone that never answered is not found (3), one lost later is lost (5);
// neither is a phone that failed (4).
TEST_F(CliTrace, APhoneUnpluggedAtAnyStepIsNotFoundOrLostNeverFailed) {
    const std::string file = RadioBackup();
    // Engine connections opened and closed since the command started.
    struct Counts {
        std::size_t opened, closed;
    };
    struct Case {
        const char* step;
        const char* knob;  // set before the command starts
        std::function<bool(Counts)> reached;
        bool holdProgram;  // the program held still while the cable is pulled
        int exitCode;
    };
    const Case cases[] = {
        // The mode query gets no reply: the cable goes while the program waits.
        {"before the query", "no-reply 1",
         [](Counts) {
             std::this_thread::sleep_for(std::chrono::milliseconds(1200));
             return true;
         },
         false, 3},
        {"during the handshake", "refuse-tat 1",
         [this](Counts) { return sim.waitForLog("TAT mode refused", std::chrono::seconds(60)); }, false, 5},
        // The pre-read's engine connection came first; the second is the restore's.
        {"during a transfer", "pace-115200 1",
         [this](Counts at) {
             return Eventually([&] { return LogCount("engine connection open") >= at.opened + 2; });
         },
         false, 5},
        // The restore's engine connection closed: the last write is done and
        // the program goes on to read the phone back.
        {"after the last write", "pace-115200 1",
         [this](Counts at) {
             return Eventually([&] { return LogCount("engine connection closed") >= at.closed + 2; });
         },
         true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_TRUE(sim.command("plug").ok);
        ASSERT_TRUE(sim.command("fault clear").ok);
        ASSERT_TRUE(sim.command("reboot").ok);
        // Booted again with its port up: the link mode alone reads
        // "diagnostic" while the phone is still down.
        ASSERT_TRUE(sim.waitBooted());
        ASSERT_TRUE(Eventually([&] {
            auto status = sim.status();
            return status["booted"] == "1" && status["diag"] == "1" && status["diag-link"] == "diagnostic";
        }));
        ASSERT_TRUE(sim.command(std::string("fault ") + c.knob).ok);
        const Counts at{LogCount("engine connection open"), LogCount("engine connection closed")};
        CliProcess cli(Cli(), {"--json", "restore", "radio", file});
        ASSERT_TRUE(cli.started());
        if (!c.reached(at)) {
            cli.Signal(SIGKILL);
            const auto log = sim.log();
            FAIL() << "the step was never reached\n" << Describe(cli.Wait()) << "\nphone log:\n"
                   << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        }
        if (c.holdProgram) cli.Signal(SIGSTOP);
        ASSERT_TRUE(sim.command("unplug").ok);
        if (c.holdProgram) cli.Signal(SIGCONT);
        auto run = cli.Wait();
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
    }
}

TEST_F(CliTrace, TimeoutsNoClockCanHoldAreRefused) {
    for (const char* value : {"1e300", "nan", "inf", "-inf", "-1", "1e20"}) {
        auto run = Run({"--json", "--timeout", value, "status"});
        EXPECT_EQ(run.exitCode, 2) << value << ": " << Describe(run);
        EXPECT_EQ(run.first()["outcome"], "refused") << value;
    }
    auto fine = Run({"--json", "--timeout", "2.5", "status"});
    EXPECT_EQ(fine.exitCode, 0) << Describe(fine);
}

TEST_F(CliTrace, AuditPathThatIsNotUtf8IsGivenAsItsBytes) {
    const std::string name = (tmp / "log\xff\xfe.jsonl").string();
    CliSetup setup = Cli();
    setup.auditLog = name;
    auto json = RunCli(setup, {"--json", "audit", "path"});
    ASSERT_EQ(json.exitCode, 0) << Describe(json);
    EXPECT_EQ(json.first()["path"]["hex"], HexBytes(name));
    auto show = RunCli(setup, {"--json", "audit", "show"});
    EXPECT_EQ(show.exitCode, 0) << Describe(show);
    auto text = RunCli(setup, {"audit", "path"});
    ASSERT_EQ(text.exitCode, 0) << Describe(text);
    EXPECT_EQ(text.out, name + "\n");
}

}  // namespace
}  // namespace benchory::cli::testing
