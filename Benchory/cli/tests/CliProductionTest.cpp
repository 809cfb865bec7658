// benchory-cli as a production line uses it: help, refusals, confirmation on
// a terminal, progress, one phone after another, and the audit trail of a
// whole pass.
#include "CliFixture.h"

#include "StationTable.h"

#include <csignal>
#include <fstream>

namespace benchory::cli::testing {
namespace {

using CliProduction = CliTest;

TEST_F(CliProduction, HelpOnEveryCommand) {
    const std::vector<std::vector<std::string>> commands = {
        {},           {"wait"},        {"status"},         {"stations"},        {"stations", "get"},
        {"stations", "set"},           {"identity"},       {"identity", "get"}, {"identity", "set"},
        {"backup"},   {"restore"},     {"tat"},            {"atcmd"},           {"factory-mode"},
        {"download-mode"},             {"audit"},          {"audit", "path"},   {"audit", "show"},
    };
    for (auto args : commands) {
        // The name checked in the help text is the last word of the command, for example get for
        // stations get.
        const std::string name = args.empty() ? "benchory-cli" : args.back();
        args.push_back("--help");
        auto run = Run(args);
        EXPECT_EQ(run.exitCode, 0) << name << "\n" << Describe(run);
        EXPECT_NE(run.out.find("Usage"), std::string::npos) << name << "\n" << run.out;
        EXPECT_NE(run.out.find(name), std::string::npos) << name;
    }
}

// No phone runs here: input refused with 2, never 3, was refused before
// anything was even looked for.
TEST_F(CliProduction, BadInputIsRefusedBeforeAnythingIsSent) {
    // A file with the .pat extension but not a valid backup, for the restore refusals.
    const fs::path wrongFile = tmp / "phone.pat";
    std::ofstream(wrongFile) << "x";
    // Each case is invalid on its own: IMEIs of 14 or 16 characters or with a letter, malformed or
    // refused addresses, a 65-character FSN, one bad field next to a good one, no field at all, an
    // unknown station or state, an unknown group, a missing folder or file, options that do not
    // fit the command, and download-mode with neither a terminal nor --yes.
    const std::vector<std::vector<std::string>> commands = {
        {"identity", "set", "--imei", "49015420323751"},
        {"identity", "set", "--imei", "4901542032375180"},
        {"identity", "set", "--imei", "49015420323751x"},
        {"identity", "set", "--bt-address", "000000000000"},
        {"identity", "set", "--bt-address", "ffffffffffff"},
        {"identity", "set", "--bt-address", "1234569e8b00"},
        {"identity", "set", "--bt-address", "00025b00a5zz"},
        {"identity", "set", "--bt-address", "00025b00a5a"},
        {"identity", "set", "--fsn", std::string(65, 'S')},
        {"identity", "set", "--fsn", "SN-1", "--imei", "1234"},
        {"identity", "set"},
        {"stations", "set", "Packing=done"},
        {"stations", "set", "Calibration=maybe"},
        {"backup", "flash", tmp.string()},
        {"backup", "radio", (tmp / "missing").string()},
        {"restore", "radio", wrongFile.string()},
        {"restore", "adc", (tmp / "missing.pat").string()},
        {"--repeat", "identity", "set", "--fsn", "SN-1"},
        {"--repeat", "restore", "imei", wrongFile.string()},
        {"--repeat", "factory-mode"},
        {"--count", "2", "status"},
        {"no-such-command"},
        {"download-mode"},
    };
    for (const auto& command : commands) {
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), command.begin(), command.end());
        auto run = Run(args);
        // The failure message names the command's last word, for example the offending value.
        const std::string what = command.empty() ? "" : command.back();
        EXPECT_EQ(run.exitCode, 2) << what << "\n" << Describe(run);
        EXPECT_EQ(run.first()["outcome"], "refused") << what;
        // Every refusal carries a non-empty error text in its JSON.
        EXPECT_FALSE(run.first().value("error", "").empty()) << what;
    }
    // Refused input never reaches the audit log, so the file is not even created.
    EXPECT_FALSE(fs::exists(auditLog));
}

TEST_F(CliProduction, DownloadModeAsksOnATerminalAndIsRefusedWithout) {
    StartPhone("normal");
    const int boots = BootCount();
    // No terminal and no --yes: refused, the phone untouched.
    auto unconfirmed = Run({"--json", "download-mode"});
    EXPECT_EQ(unconfirmed.exitCode, 2) << Describe(unconfirmed);
    // The flag word is still 0xFFFFFFFF, the value the later refusals are compared with.
    EXPECT_EQ(sim.readWord(downloadModeFlagOffset), 0xFFFFFFFFu);

    struct Case {
        const char* answer;
        int exitCode;
    };
    // The refusal comes first, so the untouched flag and boot count checked after it still hold
    // before the accepted run sets them.
    for (const Case& c : {Case{"n\n", 2}, Case{"y\n", 0}}) {
        CliProcess cli(Cli(true), {"download-mode"});
        ASSERT_TRUE(cli.started());
        // The answer is typed only once the [y/N] prompt has appeared on the terminal.
        ASSERT_TRUE(Eventually([&] { return cli.outputSoFar().find("[y/N]") != std::string::npos; }));
        cli.Type(c.answer);
        auto run = cli.Wait();
        EXPECT_EQ(run.exitCode, c.exitCode) << c.answer << Describe(run);
        EXPECT_NE(run.out.find("Are you sure to set?"), std::string::npos);
        if (c.exitCode == 2) {
            EXPECT_EQ(sim.readWord(downloadModeFlagOffset), 0xFFFFFFFFu);
            EXPECT_EQ(BootCount(), boots);
        }
    }
    EXPECT_EQ(sim.readWord(downloadModeFlagOffset), downloadModeRequest);
    // Only the confirmed run wrote, so the audit log holds exactly one record.
    EXPECT_EQ(AuditRecords().size(), 1u);
}

TEST_F(CliProduction, ProgressOnATerminalOnlyAndNeverInJson) {
    StartPhone("normal");
    auto shown = Run({"stations", "get"}, true);
    ASSERT_EQ(shown.exitCode, 0) << Describe(shown);
    // On a terminal without --json, progress and the phone's messages are shown, but console
    // output from the connection is not.
    EXPECT_NE(shown.out.find("copying Pelmora.exe to the phone"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Read FTM state ok!"), std::string::npos);
    EXPECT_EQ(shown.out.find("Closing connection"), std::string::npos) << "console chatter leaked";

    auto quiet = Run({"--json", "stations", "get"}, true);
    ASSERT_EQ(quiet.exitCode, 0) << Describe(quiet);
    EXPECT_EQ(quiet.out.find("copying"), std::string::npos) << quiet.out;
    // Any carriage return must belong to a line ending, \r\n, so no line was overwritten in place;
    // with no \r at all both finds give npos.
    EXPECT_EQ(quiet.out.find('\r'), quiet.out.find("\r\n")) << "a line was redrawn";
    ASSERT_EQ(quiet.json.size(), 1u) << quiet.out;

    // Without a terminal no progress is printed on either stream.
    auto piped = Run({"stations", "get"});
    ASSERT_EQ(piped.exitCode, 0) << Describe(piped);
    EXPECT_EQ(piped.err.find("copying"), std::string::npos);
    EXPECT_EQ(piped.out.find("Copying"), std::string::npos) << "console chatter leaked";
}

TEST_F(CliProduction, RepeatServesOnePhoneAfterAnother) {
    StartPhone("normal");
    CliProcess cli(Cli(), {"--json", "--repeat", "--count", "2", "stations", "set", "all=done"});
    ASSERT_TRUE(cli.started());
    // The first phone is done once the output shows sequence 1; 60 s allows for the whole first
    // pass.
    ASSERT_TRUE(Eventually([&] { return cli.outputSoFar().find("\"sequence\":1") != std::string::npos; },
                           std::chrono::seconds(60)));
    // The next phone: the first goes, a fresh one (states To do) comes.
    ASSERT_TRUE(sim.command("unplug").ok);
    // Resetting each station's state word makes the replugged phone look like a new phone with
    // every station To do.
    for (const auto& station : stationTable)
        ASSERT_TRUE(sim.writeWord(std::uint32_t(productionParamOffset + station.stateOffset), stateToDo));
    // The phone stays unplugged for 1.5 s before it comes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(sim.command("plug").ok);
    auto run = cli.Wait();
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    ASSERT_EQ(run.json.size(), 2u) << run.out;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(run.json[i]["sequence"], i + 1);
        EXPECT_EQ(run.json[i]["outcome"], "ok");
        // Both passes saw Calibration To do before writing, so the second write went to the reset
        // phone.
        EXPECT_EQ(run.json[i]["before"]["Calibration"], "To do");
    }
    EXPECT_EQ(AuditRecords().size(), 2u);

    // Without a count the line stops on a signal, between phones.
    ASSERT_TRUE(sim.command("unplug").ok);
    CliProcess waiting(Cli(), {"--json", "--repeat", "stations", "get"});
    ASSERT_TRUE(waiting.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    waiting.Signal(SIGTERM);
    auto stopped = waiting.Wait(std::chrono::seconds(20));
    // SIGTERM while waiting gives exit 3 and no JSON result, because no phone was served.
    EXPECT_EQ(stopped.exitCode, 3) << Describe(stopped);
    EXPECT_TRUE(stopped.json.empty()) << stopped.out;
}

TEST_F(CliProduction, ProductionPassLeavesOneCompleteRecordPerWrite) {
    StartPhone("calibration");
    fs::create_directories(tmp / "backup");
    // The backup only supplies a file for the restore step; as a read, it is not one of the
    // audited writes.
    auto backup = Run({"--json", "backup", "adc", (tmp / "backup").string()});
    ASSERT_EQ(backup.exitCode, 0) << Describe(backup);
    const std::string adcFile = backup.first()["files"][0].get<std::string>();

    const std::vector<std::vector<std::string>> pass = {
        {"stations", "set", "Calibration=done", "Final Test=done", "Antenna Test=done"},
        {"identity", "set", "--fsn", "SN-7", "--imei", "356938035643809", "--bt-address", "00025b00a5a5"},
        {"restore", "adc", adcFile},
        {"--yes", "download-mode"},
    };
    for (const auto& step : pass) {
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), step.begin(), step.end());
        auto run = Run(args);
        ASSERT_EQ(run.exitCode, 0) << step[0] << "\n" << Describe(run);
        // Every write step reports that its audit record was stored.
        EXPECT_EQ(run.first()["audit"]["stored"], true);
    }

    auto show = Run({"--json", "audit", "show"});
    ASSERT_EQ(show.exitCode, 0) << Describe(show);
    const json shown = show.first();
    EXPECT_EQ(shown["damagedLines"], 0);
    const json& records = shown["records"];
    ASSERT_EQ(records.size(), 4u);
    const char* operations[] = {"stations set", "identity set", "restore adc", "download-mode"};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& r = records[i];
        EXPECT_EQ(r["operation"], operations[i]);
        EXPECT_EQ(r["outcome"], "ok");
        EXPECT_EQ(r["road"], "diagnostic");
        EXPECT_EQ(r["port"], "COM7");
        EXPECT_EQ(r["source"], "benchory-cli");
        for (const char* key : {"time", "host", "written", "before", "messages", "writeId", "started"})
            EXPECT_TRUE(r.contains(key)) << operations[i] << " " << key;
        // The phone restarts into download mode: nothing is read back.
        EXPECT_EQ(r.contains("after"), i != 3) << operations[i];
        EXPECT_FALSE(r["written"].empty()) << operations[i];
        // A fresh phone's FSN is erased: its bytes, marked so.
        EXPECT_TRUE(r["before"]["fsn"].is_string() || r["before"]["fsn"]["erased"] == true) << operations[i];
    }
    EXPECT_EQ(records[1]["after"]["fsn"], "SN-7");
    EXPECT_EQ(records[1]["after"]["btAddress"], "00025b00a5a5");
    // Restoring the adc group leaves the FSN written in the step before.
    EXPECT_EQ(records[2]["after"]["fsn"], "SN-7");
    EXPECT_EQ(records[3]["before"]["fsn"], "SN-7");
}

TEST_F(CliProduction, WriteThatCannotBeRecordedIsNotMade) {
    StartPhone("normal");
    const std::string calibration = Dump("state.Calibration");
    ASSERT_NE(calibration, "0x00000000");
    std::ofstream(tmp / "not-a-folder") << "x";
    CliSetup setup = Cli();
    // The audit log's folder is a regular file, so the log cannot be created.
    setup.auditLog = tmp / "not-a-folder" / "audit.jsonl";
    auto write = RunCli(setup, {"--json", "stations", "set", "all=done"});
    // The write is refused with exit 6 and the station state is unchanged: the phone is written
    // only after its record can be stored.
    EXPECT_EQ(write.exitCode, 6) << Describe(write);
    EXPECT_EQ(write.first()["outcome"], "audit-failed");
    EXPECT_EQ(Dump("state.Calibration"), calibration);

    // Reads keep the audit log out of their way and still succeed with the same setup.
    auto read = RunCli(setup, {"--json", "stations", "get"});
    EXPECT_EQ(read.exitCode, 0) << Describe(read);
}

// The production pass the README shows, run as it stands there.
TEST_F(CliProduction, ReadmeProductionPassRuns) {
    std::ifstream readme(BENCHORY_SOURCE_DIR "/README.md");
    std::string line, script;
    bool seen = false, inside = false;
    // The script is the first ```sh block after a line naming production-pass.sh, up to its
    // closing fence.
    while (std::getline(readme, line)) {
        if (!seen) {
            seen = line.find("production-pass.sh") != std::string::npos;
        } else if (!inside) {
            inside = line == "```sh";
        } else if (line == "```") {
            break;
        } else {
            script += line + "\n";
        }
    }
    ASSERT_FALSE(script.empty()) << "no production pass in the README";
    std::ofstream(tmp / "production-pass.sh") << script;

    StartPhone("calibration");
    CliSetup setup = Cli();
    setup.program = "/bin/sh";
    setup.workDir = tmp;
    // The program folder goes first in PATH so the script's plain benchory-cli calls run the
    // freshly built binary.
    setup.env.emplace_back("PATH", std::string(BENCHORY_PROGRAM_DIR) + ":" + std::getenv("PATH"));
    // The script gets the IMEI, the FSN and the Bluetooth address as arguments.
    auto run = RunCli(setup, {(tmp / "production-pass.sh").string(), "356938035643809", "SN-42", "00025b00a5a5"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("SN-42 done"), std::string::npos);
    EXPECT_EQ(Dump("fsn"), "SN-42");
    EXPECT_EQ(sim.readWord(downloadModeFlagOffset), downloadModeRequest);
    EXPECT_FALSE(fs::is_empty(tmp / "backups" / "SN-42"));
    std::ifstream log(tmp / "pass.jsonl");
    int steps = 0;
    while (std::getline(log, line)) steps += json::parse(line, nullptr, false)["outcome"] == "ok";
    EXPECT_EQ(steps, 6);
    const auto records = AuditRecords();
    // Of the six logged steps, only the three writes leave audit records, in the order the script
    // runs them.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].operation, "identity set");
    EXPECT_EQ(records[1].operation, "stations set");
    EXPECT_EQ(records[2].operation, "download-mode");
}

}  // namespace
}  // namespace benchory::cli::testing
