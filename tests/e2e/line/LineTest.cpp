// Three emulated phones on one device map, each on a port of its own, served
// by the real benchory-cli: listed, pinned one at a time, served all at once.
#include "AuditReader.h"
#include "CliProcess.h"
#include "TavikSim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using benchory::cli::testing::CliOutcome;
using benchory::cli::testing::CliProcess;
using benchory::cli::testing::CliSetup;
using tavik::sim::testing::SimOptions;
using tavik::sim::testing::TavikSim;
using namespace std::chrono_literals;

// StartPhones starts emulators in this order and Phone() finds an emulator by its index here, so
// phones[i] always serves ports[i].
const std::array<std::string, 3> ports = {"COM3", "COM4", "COM5"};

// Text streamed after a failed expectation: the exit code and both output streams of the run.
std::string Describe(const CliOutcome& o) {
    return "exit " + std::to_string(o.exitCode) + "\nstdout: " + o.out + "\nstderr: " + o.err;
}

// Calls test every 10 ms until it returns true or limit (30 s by default) has passed; returns
// false on timeout.
template <typename Test>
bool Eventually(Test test, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (test()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class Line : public ::testing::Test {
protected:
    // Every test gets its own mkdtemp directory holding the device map and audit log, so tests
    // never see each other's phones or records.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "benchory-line-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tmp = pattern;
        deviceMap = tmp / "devicemap";
        auditLog = tmp / "audit.jsonl";
        // The emulators inherit it: all three register in the one map.
        ::setenv("BENCHORY_DEVICEMAP", deviceMap.c_str(), 1);
    }

    // Emulators are destroyed first, while the device map they registered in and the environment
    // variable still exist, and only then is the directory removed.
    void TearDown() override {
        for (auto& phone : phones) phone.reset();
        ::unsetenv("BENCHORY_DEVICEMAP");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(tmp, ec);
    }

    // When paced is true each emulator gets "fault pace-115200 1"; the tests that pass true act on
    // phones while a backup is still under way.
    void StartPhones(bool paced = false) {
        for (const auto& port : ports) {
            auto phone = std::make_unique<TavikSim>();
            SimOptions options;
            options.mode = "calibration";
            options.extraArgs = {"--com", port};
            std::string error;
            // A failure names the port and the emulator's own error text.
            ASSERT_TRUE(phone->start(options, &error)) << port << ": " << error;
            if (paced) ASSERT_TRUE(phone->command("fault pace-115200 1").ok) << port;
            phones.push_back(std::move(phone));
        }
        // Waits until each emulator has published its port as a lower-case symlink, e.g. COM3 as
        // dosdevices/com3, so the CLI can see all three before any run.
        for (const auto& port : ports) {
            std::string link = port;
            for (auto& c : link) c = char(std::tolower(static_cast<unsigned char>(c)));
            ASSERT_TRUE(Eventually([&] { return fs::is_symlink(deviceMap / "dosdevices" / link); })) << port;
        }
    }

    // Looks the port up by position in ports; a name not in that list throws std::out_of_range.
    TavikSim& Phone(const std::string& port) {
        for (std::size_t i = 0; i < ports.size(); ++i)
            if (ports[i] == port) return *phones.at(i);
        throw std::out_of_range(port);
    }

    // simDir points at a directory under tmp in which no phone runs, so no remote-API phone is
    // found unless a test replaces it; the device map and audit log are the test's own.
    CliSetup Cli() const {
        CliSetup setup;
        setup.simDir = tmp / "no-remote-phone";
        setup.auditLog = auditLog;
        setup.env = {{"BENCHORY_DEVICEMAP", deviceMap.string()}};
        return setup;
    }

    CliOutcome Run(const std::vector<std::string>& args) { return benchory::cli::testing::RunCli(Cli(), args); }

    // The results of a parallel run by port; each must name one.
    std::map<std::string, nlohmann::json> ByPort(const CliOutcome& run) {
        // Every result must have a string "port"; a second result for the same port is reported as
        // a failure and then replaces the first in the map.
        std::map<std::string, nlohmann::json> results;
        for (const auto& j : run.json) {
            EXPECT_TRUE(j.contains("port") && j["port"].is_string()) << j.dump();
            if (j.contains("port") && j["port"].is_string()) {
                EXPECT_FALSE(results.count(j["port"])) << "two results for " << j["port"];
                results[j["port"]] = j;
            }
        }
        return results;
    }

    // Collects the distinct values of all "state." keys in the emulator's dump: after "stations
    // set all=done" the set is exactly {"0x00000000"}.
    std::set<std::string> StationStates(const std::string& port) {
        std::set<std::string> states;
        for (const auto& [key, value] : Phone(port).dump())
            if (key.starts_with("state.")) states.insert(value);
        return states;
    }

    fs::path tmp, deviceMap, auditLog;
    std::vector<std::unique_ptr<TavikSim>> phones;
};

// The fault value 18 is decimal and comes back in the listing as modeByte "0x12"; that phone must
// be listed but not usable, while the other two stay usable.
TEST_F(Line, ListShowsEveryPhoneWithItsMode) {
    StartPhones();
    // One phone whose port answers with another mode.
    ASSERT_TRUE(Phone("COM5").command("fault mode-byte 18").ok);
    auto run = Run({"list", "--json"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    std::map<std::string, nlohmann::json> listed;
    // Keyed by port; a result without a port would land under "", so the size check of 3 also
    // catches it.
    for (const auto& j : run.json) listed[j.value("port", "")] = j;
    ASSERT_EQ(listed.size(), 3u) << run.out;
    for (const std::string port : {"COM3", "COM4"}) {
        EXPECT_EQ(listed[port]["road"], "diagnostic") << port;
        EXPECT_EQ(listed[port]["mode"], "calibration") << port;
        EXPECT_EQ(listed[port]["usable"], true) << port;
    }
    EXPECT_EQ(listed["COM5"]["mode"], "other");
    EXPECT_EQ(listed["COM5"]["modeByte"], "0x12");
    EXPECT_EQ(listed["COM5"]["usable"], false);

    auto text = Run({"list"});
    EXPECT_EQ(text.exitCode, 0) << Describe(text);
    // In text output each port is followed by two spaces and its road.
    for (const auto& port : ports) EXPECT_NE(text.out.find(port + "  diagnostic"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("not in calibration mode (0x12)"), std::string::npos) << text.out;
}

TEST_F(Line, PortReachesTheChosenPhoneAndNoOther) {
    StartPhones();
    // Log lengths before the run, so that only what each phone logs during the run is inspected
    // afterwards.
    std::map<std::string, std::size_t> logBefore;
    for (const auto& port : ports) logBefore[port] = Phone(port).log().size();

    auto run = Run({"--json", "--port", "COM4", "stations", "set", "all=done"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(run.first()["port"], "COM4");
    EXPECT_EQ(StationStates("COM4"), std::set<std::string>{"0x00000000"});
    for (const std::string other : {"COM3", "COM5"}) {
        // The untouched phones must not have every station word at zero, as the pinned phone now
        // does.
        EXPECT_NE(StationStates(other), std::set<std::string>{"0x00000000"}) << other;
        // substr from the saved length keeps only the run's log lines; any "diag:" or "nv:" line
        // in them means the CLI reached a phone it was not pinned to.
        const std::string since = Phone(other).log().substr(logBefore[other]);
        EXPECT_EQ(since.find("diag:"), std::string::npos) << other << ":\n" << since;
        EXPECT_EQ(since.find("nv:"), std::string::npos) << other << ":\n" << since;
    }
    // A port that is not there is not replaced by another.
    auto missing = Run({"--json", "--port", "COM9", "status"});
    // An absent port gives exit code 3 and a result with a null road, so no other phone stood in
    // for it.
    EXPECT_EQ(missing.exitCode, 3) << Describe(missing);
    EXPECT_EQ(missing.first()["road"], nullptr);
}

TEST_F(Line, ParallelStationsSetSetsEveryPhoneAndRecordsEachWriteOnce) {
    StartPhones();
    // One JSON result per port is expected back from the parallel run, which ByPort checks.
    auto run = Run({"--json", "--parallel", "stations", "set", "all=done"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    auto results = ByPort(run);
    ASSERT_EQ(results.size(), 3u) << run.out;
    for (const auto& port : ports) {
        EXPECT_EQ(results[port]["outcome"], "ok") << port;
        EXPECT_EQ(StationStates(port), std::set<std::string>{"0x00000000"}) << port;
    }
    auto content = benchory::ReadAuditLog(auditLog);
    ASSERT_TRUE(content.ok) << content.error;
    EXPECT_EQ(content.damagedLines, 0u);
    EXPECT_FALSE(content.tornTail);
    std::multiset<std::string> written;
    // Each write in the audit must be finished and be a "stations set"; the multiset catches a
    // port written twice or not at all.
    for (const auto& w : content.writes) {
        EXPECT_TRUE(w.finished) << w.record.port;
        EXPECT_EQ(w.record.operation, "stations set");
        written.insert(w.record.port);
    }
    EXPECT_EQ(written, (std::multiset<std::string>{"COM3", "COM4", "COM5"}));
    // Every record, not only the writes, must carry its port.
    for (const auto& record : content.records) EXPECT_FALSE(record.port.empty());
}

TEST_F(Line, ParallelBackupWritesEachPhonesFileIntoTheFolder) {
    StartPhones();
    // Three phones told apart by their IMEI, so each file can be matched.
    const std::map<std::string, std::string> imeis = {
        {"COM3", "490154203237518"}, {"COM4", "356938035643809"}, {"COM5", "352099001761481"}};
    // The IMEIs are set one phone at a time, before the parallel backup.
    for (const auto& [port, imei] : imeis) {
        auto set = Run({"--json", "--port", port, "identity", "set", "--imei", imei});
        ASSERT_EQ(set.exitCode, 0) << port << "\n" << Describe(set);
    }
    const fs::path folder = tmp / "backups";
    fs::create_directory(folder);
    auto run = Run({"--json", "--parallel", "backup", "radio", folder.string()});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    auto results = ByPort(run);
    ASSERT_EQ(results.size(), 3u) << run.out;
    std::set<std::string> reported;
    for (const auto& [port, imei] : imeis) {
        const auto& files = results[port]["files"];
        ASSERT_EQ(files.size(), 1u) << port << ": " << results[port].dump();
        const fs::path file = files[0].get<std::string>();
        EXPECT_EQ(file.parent_path(), folder) << file;
        // The engine names a backup after the phone it came from.
        EXPECT_NE(file.filename().string().find(imei.substr(0, 14)), std::string::npos) << port << ": " << file;
        EXPECT_GT(fs::file_size(file), 6864u) << file;
        reported.insert(file.string());
    }
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(folder)) present.insert(entry.path().string());
    // Comparing the whole folder with the reported files shows that each phone wrote exactly one
    // file and nothing else was left behind.
    EXPECT_EQ(present, reported) << "nothing else, no staging folder, is left";
}

TEST_F(Line, PhoneUnpluggedMidRunIsLostWhileTheOthersSucceed) {
    // Paced, so that the backup is still running when COM4 is unplugged.
    StartPhones(/*paced=*/true);
    const fs::path folder = tmp / "backups";
    fs::create_directory(folder);
    CliProcess cli(Cli(), {"--json", "--parallel", "backup", "radio", folder.string()});
    ASSERT_TRUE(cli.started());
    // Unplugged once the engine has begun reading its radio data.
    ASSERT_TRUE(Phone("COM4").waitForLog("engine connection open", 60s));
    ASSERT_TRUE(Phone("COM4").command("unplug").ok);
    // The run as a whole exits with 5 when one phone is lost, while each per-port result carries
    // its own code: 5 for COM4, 0 for the other two.
    auto run = cli.Wait();
    EXPECT_EQ(run.exitCode, 5) << Describe(run);
    auto results = ByPort(run);
    ASSERT_EQ(results.size(), 3u) << run.out;
    EXPECT_EQ(results["COM4"]["exitCode"], 5) << results["COM4"].dump();
    EXPECT_EQ(results["COM3"]["exitCode"], 0) << results["COM3"].dump();
    EXPECT_EQ(results["COM5"]["exitCode"], 0) << results["COM5"].dump();
}

// SIGINT is sent only after all three engines have opened their connection; the run must still
// exit 0 with three ok results and three files.
TEST_F(Line, InterruptLetsThePhonesInHandFinish) {
    StartPhones(/*paced=*/true);
    const fs::path folder = tmp / "backups";
    fs::create_directory(folder);
    CliProcess cli(Cli(), {"--json", "--parallel", "backup", "radio", folder.string()});
    ASSERT_TRUE(cli.started());
    for (const auto& port : ports) ASSERT_TRUE(Phone(port).waitForLog("engine connection open", 60s)) << port;
    cli.Signal(SIGINT);
    auto run = cli.Wait();
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    auto results = ByPort(run);
    ASSERT_EQ(results.size(), 3u) << run.out;
    for (const auto& port : ports) EXPECT_EQ(results[port]["outcome"], "ok") << port;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
}

TEST_F(Line, PortHeldByAnotherProcessIsNamed) {
    StartPhones();
    // Opens the device node behind com3 and takes a non-blocking exclusive flock on it, as another
    // process holding the port would; the CLI's error must then name this test's pid.
    const auto node = fs::read_symlink(deviceMap / "dosdevices" / "com3");
    const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto run = Run({"--json", "--port", "COM3", "status"});
    ::close(fd);
    EXPECT_NE(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.first().value("error", "").find("in use by process " + std::to_string(::getpid())),
              std::string::npos)
        << Describe(run);
}

// A fourth emulator in normal mode provides the simDir; the parallel run must still give the three
// diagnostic results and warn on stderr about the remote phone.
TEST_F(Line, ParallelRunThatMeetsARemotePhoneSaysSo) {
    StartPhones();
    TavikSim remote;
    std::string error;
    ASSERT_TRUE(remote.start({}, &error)) << error;  // normal mode: the remote API only
    CliSetup setup = Cli();
    setup.simDir = remote.runtimeDir();
    auto run = benchory::cli::testing::RunCli(setup, {"--json", "--parallel", "stations", "get"});
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(ByPort(run).size(), 3u) << run.out;
    EXPECT_NE(run.err.find("answers on the remote API"), std::string::npos) << run.err;
}

// A second emulator, with an owner-only runtime directory of its own, tries to claim COM4; it must
// exit 1, say COM4 is taken and name the first phone's pid.
TEST_F(Line, AComNameIsClaimedByOnePhoneOnly) {
    StartPhones();
    const fs::path second = tmp / "second";
    fs::create_directory(second);
    fs::permissions(second, fs::perms::owner_all, fs::perm_options::replace);
    // 2>&1 sends the emulator's stderr into the pipe, so its complaint is part of output.
    const std::string command = "TAVIK_SIM_DIR=" + second.string() + " " + TavikSim::program().string() +
                                " run --mode calibration --com COM4 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) output += buf;
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output;
    EXPECT_NE(output.find("COM4 is taken"), std::string::npos) << output;
    EXPECT_NE(output.find(std::to_string(Phone("COM4").pid())), std::string::npos) << output;
    // The first phone keeps its port.
    EXPECT_EQ(fs::read_symlink(deviceMap / "dosdevices" / "com4"), Phone("COM4").status()["diag-port"]);
}

}  // namespace
