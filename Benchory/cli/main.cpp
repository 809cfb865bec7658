// benchory-cli: the dialog's operations for a production line's scripts.
#include "AuditCommand.h"
#include "Commands.h"
#include "ConsoleCapture.h"
#include "DeviceMap.h"
#include "EngineLifecycle.h"
#include "Parallel.h"
#include "Runner.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

using namespace benchory;
using namespace benchory::cli;

// The help footer. The listed numbers are what scripts see as the process exit status for each
// ExitCode.
constexpr const char* exitCodesText = R"(Exit codes:
  0  success
  1  internal error
  2  refused: bad input or an unconfirmed request; nothing was sent
  3  phone not found on a road the command can use
  4  the phone failed (or is not in calibration mode)
  5  the phone was lost in the middle of the command
  6  the audit log could not record a write
Environment: TAVIK_SIM_DIR selects an emulated phone; BENCHORY_DEVICEMAP the
device map of the diagnostic ports; BENCHORY_AUDIT_LOG the audit log
(default ${XDG_STATE_HOME:-~/.local/state}/benchory/audit.jsonl);
BENCHORY_AUDIT_DB the line's audit database (a PostgreSQL connection string).)";

// A year: longer than any line waits for a phone, far below what the
// millisecond count can hold.
constexpr double maxTimeoutSeconds = 365.0 * 24 * 3600;

// timeout stays at -1 unless --timeout is given, which is how the defaults further down tell it
// apart from an explicit 0.
struct Options {
    bool json = false, yes = false, quiet = false, verbose = false, repeat = false, parallel = false;
    std::string port;
    int count = 0;
    double timeout = -1;
    std::string road = "any";
    std::vector<std::string> stationItems;
    std::string fsn, imei, bt, group, folder, file;
    std::size_t last = 0;
    AuditFilter filter;
};

// Scanned before parsing, because a parse error is reported before o.json can be set, and a script
// that asked for JSON still expects a JSON refusal.
bool WantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) return true;
    return false;
}

// With JSON the refusal object goes to stdout, and the text line always goes to stderr too. An
// empty command leaves the line as "benchory-cli: refused: ...".
int Refuse(bool json, const std::string& command, const std::string& why) {
    if (json) {
        Json j = Json::object();
        j["command"] = command;
        j["outcome"] = OutcomeName(ExitCode::refused);
        j["exitCode"] = int(ExitCode::refused);
        j["error"] = why;
        std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    }
    std::fprintf(stderr, "benchory-cli%s%s: refused: %s\n", command.empty() ? "" : " ", command.c_str(), why.c_str());
    return int(ExitCode::refused);
}

// Checks what was typed for the chosen command; the reason when refused.
std::string CheckInput(const std::string& command, const Options& o, const CLI::App& idSet, CommandInput& input) {
    // Each branch returns an empty string to accept and fills input with what the command needs;
    // any other text is the refusal reason.
    if (command == "stations set") return ParseStationAssignments(o.stationItems, input.stations);
    if (command == "identity set") {
        // count() reports whether the option was given, so an explicit empty --fsn "" still counts
        // and is handed to CheckFsn.
        const bool fsn = idSet.count("--fsn") > 0, imei = idSet.count("--imei") > 0, bt = idSet.count("--bt-address") > 0;
        if (!fsn && !imei && !bt) return "give at least one of --fsn, --imei, --bt-address";
        if (o.repeat) return "identity set cannot repeat: every phone needs its own identity";
        if (fsn) {
            if (auto why = CheckFsn(o.fsn); !why.empty()) return why;
            input.fsn = o.fsn;
        }
        if (imei) {
            if (auto why = CheckImei(o.imei); !why.empty()) return why;
            input.imei = o.imei;
        }
        if (bt) {
            if (auto why = CheckBtAddress(o.bt, input.btAddress); !why.empty()) return why;
            input.btText = o.bt;
        }
        return {};
    }
    if (command == "backup" || command == "restore") {
        auto group = ParseBackupGroup(o.group);
        if (!group) return "\"" + o.group + "\" is not a group (imei, adc or radio)";
        input.group = *group;
        std::error_code ec;
        if (command == "backup") {
            // Made absolute against the current directory and normalised, so that for example
            // "out/../backups" becomes "<cwd>/backups" before it is checked and used.
            input.folder = std::filesystem::absolute(o.folder, ec).lexically_normal();
            return CheckBackupFolder(input.folder);
        }
        if (o.repeat && input.group == BackupGroup::Imei)
            return "restore imei cannot repeat: one IMEI backup belongs to one phone";
        input.file = std::filesystem::absolute(o.file, ec).lexically_normal();
        return CheckRestoreFile(input.file, input.group);
    }
    if (command == "factory-mode" && o.repeat)
        return "factory-mode cannot repeat: the restarted phone would be taken for the next one";
    // Without --yes the question has to be answered by a person, so the command is refused when
    // standard input is not a terminal.
    if (command == "download-mode" && !o.yes && !::isatty(STDIN_FILENO))
        return "download mode needs confirmation: give --yes, or run it on a terminal";
    return {};
}

}  // namespace

// The order of steps: parse, handle list and audit (which need no phone), check input and flag
// combinations, then either hand over to parallel workers or serve through Serve with progress and
// console capture, and finally close down the engine.
int main(int argc, char** argv) {
    // Past a file size limit a write must fail with EFBIG, which every writer
    // here reports and cleans up after, instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // Computed from the raw arguments, before CLI11 sees them.
    const bool jsonAsked = WantsJson(argc, argv);
    Options o;
    CLI::App app{"The Tavik phone's station states, identity, calibration data and modes, for scripts.",
                 "benchory-cli"};
    // Exactly one subcommand; stations, identity and audit each require exactly one of their own
    // too.
    app.require_subcommand(1, 1);
    // Lets main-level options such as --json or --port follow the subcommand, as in "status
    // --json".
    app.fallthrough();
    app.footer(exitCodesText);
    app.add_flag("--json", o.json, "One JSON object per phone served on standard output (no progress)");
    app.add_flag("-y,--yes", o.yes, "Answer Yes to the download-mode question");
    app.add_flag("-q,--quiet", o.quiet, "No progress line on the terminal");
    app.add_flag("-v,--verbose", o.verbose, "Show the operations' console lines on standard error");
    app.add_option("-t,--timeout", o.timeout,
                   "Seconds to wait for a phone (default: one look; wait: 30; repeat: no limit; 0: no limit)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // Turned into milliseconds later: nan, infinities and what no
                // clock can count are refused here.
                double seconds = 0;
                // For example, "nan", "-1" and "1e9" are all refused; 1e9 seconds is above the
                // 31,536,000 seconds of a year.
                if (!CLI::detail::lexical_cast(text, seconds) || !std::isfinite(seconds) || seconds < 0 ||
                    seconds > maxTimeoutSeconds)
                    return "Value " + text + " is not a number of seconds from 0 to " +
                           std::to_string(static_cast<long long>(maxTimeoutSeconds));
                return {};
            },
            "SECONDS"));
    app.add_option("--road", o.road, "Accept the phone only on this road")
        ->check(CLI::IsMember({"any", "diagnostic", "remote"}));
    auto* repeat = app.add_flag("--repeat", o.repeat,
                                "Serve one phone after another: when a phone has been served and unplugged, "
                                "wait for the next");
    // --count is only accepted together with --repeat, and must be positive, so 0 keeps the
    // meaning of no limit.
    app.add_option("--count", o.count, "With --repeat: stop after this many phones")
        ->check(CLI::PositiveNumber)
        ->needs(repeat);
    app.add_option("--port", o.port, "Serve only the phone on this diagnostic port (a COM name, as list shows it)")
        ->check(CLI::Validator(
            [](std::string& name) -> std::string {
                // The port name is checked when parsed, so a bad name is refused like any other
                // parse error.
                return devicemap::IsValidComName(name) ? std::string() : "a COM name is 1 to 64 letters, digits, _ or -";
            },
            "COMx"));
    app.add_flag("--parallel", o.parallel,
                 "Serve the phone on every diagnostic port at once, one process per port; each result names its "
                 "port, the exit code is the worst of them (with --repeat: new phones and ports as they come)");

    // Each add_subcommand pointer is later asked parsed() to find the command that was given.
    auto* list = app.add_subcommand("list", "List every phone the PC sees: each diagnostic port with its mode, "
                                            "and the phone on the remote API");
    auto* wait = app.add_subcommand("wait", "Wait for a phone on either road (--timeout, default 30 s)");
    auto* status = app.add_subcommand("status", "Show the road, port and mode of the phone");
    auto* stations = app.add_subcommand("stations", "The six production stations' states");
    stations->require_subcommand(1, 1);
    auto* stationsGet = stations->add_subcommand("get", "Read the station states");
    auto* stationsSet = stations->add_subcommand("set", "Write station states; the others keep theirs");
    stationsSet->add_option("states", o.stationItems,
                            "NAME=STATE items: NAME a station (\"Final Test\", final-test) or all; STATE done or todo")
        ->required();
    auto* identity = app.add_subcommand("identity", "FSN, IMEI and Bluetooth address (diagnostic road)");
    identity->require_subcommand(1, 1);
    auto* identityGet = identity->add_subcommand("get", "Read FSN, IMEI and BT address");
    auto* identitySet = identity->add_subcommand("set", "Write the values given; all are checked before any is sent");
    identitySet->add_option("--fsn", o.fsn, "Factory serial number, up to 64 bytes");
    identitySet->add_option("--imei", o.imei, "IMEI, 15 digits (the phone takes the first 14)");
    identitySet->add_option("--bt-address", o.bt, "Bluetooth address, 12 hexadecimal digits (NAP UAP LAP)");
    auto* backup = app.add_subcommand("backup", "Back up a calibration data group into a folder (diagnostic road)");
    backup->add_option("group", o.group, "imei, adc or radio")->required();
    backup->add_option("folder", o.folder, "The folder that receives the new backup file")->required();
    auto* restore = app.add_subcommand("restore", "Restore a calibration data group from a backup file (diagnostic road)");
    restore->add_option("group", o.group, "imei, adc or radio")->required();
    restore->add_option("file", o.file, "A backup file: .ime, .pat or .rad for the group")->required();
    auto* tat = app.add_subcommand("tat", "Put the phone into TAT mode (diagnostic road)");
    auto* atcmd = app.add_subcommand("atcmd", "Put the phone into AT command mode (diagnostic road)");
    auto* factory = app.add_subcommand("factory-mode", "Restart the phone");
    auto* download = app.add_subcommand("download-mode",
                                        "Set the download flag and restart the phone into download mode (asks unless --yes)");
    auto* audit = app.add_subcommand("audit", "The audit log of every write to a phone");
    audit->require_subcommand(1, 1);
    auto* auditPath = audit->add_subcommand("path", "Print where the audit log is");
    auto* auditShow = audit->add_subcommand("show", "Print the records of the audit log");
    auditShow->add_option("--last", o.last, "Only the last N records");
    auditShow->add_option("--imei", o.filter.imei, "Only writes to the phone with this IMEI (before or after)");
    auditShow->add_option("--fsn", o.filter.fsn, "Only writes to the phone with this FSN (before or after)");
    auditShow->add_option("--host", o.filter.host, "Only writes by this station (PC name)");
    auditShow->add_option("--since", o.filter.since, "Only writes at or after this UTC time (2024-05-01T12:00:00Z)");
    auditShow->add_option("--until", o.filter.until, "Only writes before this UTC time");
    auditShow->add_option("--outcome", o.filter.outcome, "Only writes with this outcome: ok, failed, lost or pending")
        ->check(CLI::IsMember({"ok", "failed", "lost", "pending"}));
    auto* auditInitDb = audit->add_subcommand(
        "init-db", "Create the line's audit table and the stations' role in BENCHORY_AUDIT_DB (administrator)");
    auto* auditSync = audit->add_subcommand("sync", "Send the records not yet in the audit database, and wait");
    auto* auditStatus = audit->add_subcommand("status", "Tell how many local records are not yet in the audit database");
    // An empty group hides the subcommand from --help while keeping it runnable.
    auto* auditSend = audit->add_subcommand("send", "");  // the background sender's own run
    auditSend->group("");

    // --help and similar end parsing with CLI::Success, which app.exit prints and turns into its
    // exit status; every real parse error becomes a refusal.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return Refuse(jsonAsked, "", std::string(e.what()) + " (see --help)");
    }

    // These combinations are refused here, after parsing, because CLI11 accepts them.
    if (o.repeat && audit->parsed()) return Refuse(o.json, "audit", "audit does not repeat");
    if ((o.parallel || !o.port.empty()) && audit->parsed())
        return Refuse(o.json, "audit", "audit reads the log, not a phone: no --port or --parallel");
    // list takes its own path: it never uses Serve, the progress line or the stop handlers.
    if (list->parsed()) {
        if (o.repeat || o.parallel || !o.port.empty())
            return Refuse(o.json, "list", "list looks at every port once: no --port, --parallel or --repeat");
        // The remote-API probe's console lines stay out of the list.
        ConsoleCapture console;
        std::string consoleError;
        // An empty callback throws the captured console text away; only RunList's own output goes
        // to console.output().
        console.Start([](std::string_view) {}, &consoleError);
        const ExitCode listed = RunList(o.json, console.output(), stderr);
        console.Stop();
        return int(listed);
    }
    // The audit subcommands read or send the log and never look for a phone.
    if (auditPath->parsed()) return RunAuditPath(o.json, stdout);
    if (auditShow->parsed()) return RunAuditShow(o.json, o.last, o.filter, stdout, stderr);
    if (auditInitDb->parsed()) return RunAuditInitDb(o.json, stdout, stderr);
    if (auditSync->parsed()) return RunAuditSync(o.json, stdout, stderr);
    if (auditStatus->parsed()) return RunAuditStatus(o.json, stdout, stderr);
    if (auditSend->parsed()) return RunAuditSend();

    // Pairs each phone subcommand with its spelled name and its traits: the roads it accepts and
    // whether it writes to the phone.
    struct Choice {
        CLI::App* sub;
        const char* name;
        CommandTraits traits;
    };
    // Only stations set, identity set, restore and download-mode are marked as writing, so only
    // they need a writable audit log before the wait.
    const Choice choices[] = {
        {wait, "wait", {RoadFilter::any, false}},
        {status, "status", {RoadFilter::any, false}},
        {stationsGet, "stations get", {RoadFilter::any, false}},
        {stationsSet, "stations set", {RoadFilter::any, true}},
        {identityGet, "identity get", {RoadFilter::diagnostic, false}},
        {identitySet, "identity set", {RoadFilter::diagnostic, true}},
        {backup, "backup", {RoadFilter::diagnostic, false}},
        {restore, "restore", {RoadFilter::diagnostic, true}},
        {tat, "tat", {RoadFilter::diagnostic, false}},
        {atcmd, "atcmd", {RoadFilter::diagnostic, false}},
        {factory, "factory-mode", {RoadFilter::any, false}},
        {download, "download-mode", {RoadFilter::any, true}},
    };
    const Choice* chosen = nullptr;
    // At most one of these can be parsed, since each level requires exactly one subcommand.
    for (const auto& c : choices)
        if (c.sub->parsed()) chosen = &c;
    if (!chosen) return Refuse(o.json, "", "no command given (see --help)");
    const std::string command = chosen->name;

    CommandInput input;
    // Input is checked before any phone is looked for, so a bad value never reaches one.
    if (auto why = CheckInput(command, o, *identitySet, input); !why.empty()) return Refuse(o.json, command, why);
    if (o.parallel || !o.port.empty()) {
        // Checked before anything is looked for, as every other refusal.
        std::string why;
        if (o.parallel && !o.port.empty()) why = "--parallel serves every port and --port one: give only one of them";
        else if (o.road == "remote") why = "--port and --parallel serve diagnostic ports; --road remote reaches none";
        else if (o.parallel && command == "identity set") why = "identity set cannot run in parallel: every phone needs its own identity";
        else if (o.parallel && command == "restore" && input.group == BackupGroup::Imei)
            why = "restore imei cannot run in parallel: one IMEI backup belongs to one phone";
        else if (o.parallel && command == "download-mode" && !o.yes)
            why = "download mode on every port needs --yes: the workers cannot ask";
        if (!why.empty()) return Refuse(o.json, command, why);
    }

    RunSettings settings;
    settings.command = command;
    settings.traits = chosen->traits;
    // CLI11 has already limited --road to these three words.
    settings.road = o.road == "diagnostic" ? RoadFilter::diagnostic
                    : o.road == "remote"   ? RoadFilter::remote
                                           : RoadFilter::any;
    settings.repeat = o.repeat;
    settings.count = o.count;
    settings.json = o.json;
    // For example, --timeout 2.5 gives 2500 ms. An explicit 0, or --repeat without a time-out,
    // waits without limit; otherwise wait waits 30 s and every other command takes one look (0
    // ms).
    if (o.timeout > 0) {
        settings.timeout = std::chrono::milliseconds(static_cast<long long>(o.timeout * 1000));
    } else if (o.timeout == 0 || o.repeat) {
        settings.timeout = std::nullopt;
    } else {
        settings.timeout = command == "wait" ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(0);
    }

    if (o.parallel) {
        ParallelSettings parallel;
        // Backup and restore carry their group in the label, for example "backup radio".
        parallel.command = command == "backup" || command == "restore" ? command + " " + ToLower(o.group) : command;
        // Each worker gets the same arguments minus --parallel, so it runs the same command in the
        // ordinary single-phone path.
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], "--parallel") != 0) parallel.childArgs.emplace_back(argv[i]);
        parallel.json = o.json;
        parallel.repeat = o.repeat;
        parallel.counted = o.count > 0;
        // The same rule as the single-process progress line: only for a person at a terminal.
        parallel.progress = !o.json && !o.quiet && ::isatty(STDERR_FILENO);
        parallel.timeout = settings.timeout;
        ConsoleCapture console;
        std::string consoleError;
        console.Start([](std::string_view) {}, &consoleError);
        parallel.out = console.output();
        // Installed only now, after every refusal, so that Ctrl-C during parsing still ends the
        // process at once.
        InstallStopHandlers();
        const ExitCode worst = ServeParallel(parallel);
        console.Stop();
        return int(worst);
    }
    // Pinning happens after the parallel branch, which never pins a port itself.
    if (!o.port.empty()) PinPort(o.port);

    // Progress only for a person at a terminal; JSON readers get none.
    Progress progress(stderr, !o.json && !o.quiet && ::isatty(STDERR_FILENO));
    progress.SetLabel(command == "backup" || command == "restore" ? command + " " + ToLower(o.group) : command);
    ConsoleCapture capture;
    std::string captureError;
    // Every console line of the operations feeds the progress line. With --verbose the line is
    // cleared first, so the raw text does not mix with it. A capture that cannot start ends the
    // run before any phone is touched.
    if (!capture.Start(
            [&progress, verbose = o.verbose](std::string_view text) {
                progress.Feed(text);
                if (verbose) {
                    progress.Clear();
                    std::fwrite(text.data(), 1, text.size(), stderr);
                }
            },
            &captureError)) {
        std::fprintf(stderr, "benchory-cli: %s\n", captureError.c_str());
        return int(ExitCode::internal);
    }
    // Reports are written to the capture's output stream, so they stay apart from the console text
    // the callback handles.
    settings.out = capture.output();

    OperatorSettings opSettings;
    opSettings.assumeYes = o.yes;
    opSettings.printMessages = !o.json;
    opSettings.output = capture.output();
    CliOperator op(opSettings, progress);

    // Called by ServeOne only with a usable phone on an accepted road. wait shares RunStatus, so
    // both report the mode.
    auto run = [&](PhoneSession& session, Result& result) {
        if (command == "wait" || command == "status") RunStatus(session, result);
        else if (command == "stations get") RunStationsGet(session, result);
        else if (command == "stations set") RunStationsSet(session, input, result);
        else if (command == "identity get") RunIdentityGet(session, result);
        else if (command == "identity set") RunIdentitySet(session, input, result);
        else if (command == "backup") RunBackup(session, input, result);
        else if (command == "restore") RunRestore(session, input, result);
        else if (command == "tat") RunTat(session, result);
        else if (command == "atcmd") RunAtCmd(session, result);
        else if (command == "factory-mode") RunFactoryMode(session, result);
        else if (command == "download-mode") RunDownloadMode(session, result);
    };

    // The stop handlers are installed before the engine starts, so a signal during start-up or the
    // wait only sets the flag.
    InstallStopHandlers();
    EngineStartUp();
    // Serve returns only when the run is over, including every repeat round.
    const ExitCode code = Serve(settings, op, run);
    {
        // The dialog's close-down: engine trace files, engine, remote connection.
        PlainControls controls;
        // A timer that does nothing, because CloseDown needs one but no phone detection follows.
        struct : DetectionTimer {
            void Start(std::uint32_t) override {}
            void Stop() override {}
        } timer;
        StationShell(controls, op, timer).CloseDown();
    }
    // Capture stops only after the close-down, so the close-down's console lines still go through
    // the callback.
    capture.Stop();
    return int(code);
}
