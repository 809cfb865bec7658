// The line's audit database against a real PostgreSQL server: the real
// benchory-cli writes to emulated phones and sends its records on, through
// the faults a line meets (the server stopped and started again, two senders
// at once, a sender killed mid-send, a wrong password, a station trying to
// change history, hostile text).
#include "AuditLog.h"
#include "AuditReader.h"
#include "AuditSender.h"
#include "CliProcess.h"
#include "PgServer.h"
#include "PgSql.h"
#include "TavikSim.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using benchory::cli::testing::CliOutcome;
using benchory::cli::testing::CliProcess;
using benchory::cli::testing::CliSetup;
using benchory::testing::PgServer;
using benchory::testing::Sql;
using tavik::sim::testing::SimOptions;
using tavik::sim::testing::TavikSim;
using namespace std::chrono_literals;

// The station1 role's real password. SetUp writes it into the pgpass file, and the wrong-password
// test checks that it appears in no output and no other file.
constexpr const char* stationPassword = "Station-Pw-7f3a9c";

std::string Describe(const CliOutcome& o) {
    return "exit " + std::to_string(o.exitCode) + "\nstdout: " + o.out + "\nstderr: " + o.err;
}

// Calls test every 20 ms until it returns true or the limit passes, by default 60 s. Returns false
// on timeout.
template <typename Test>
bool Eventually(Test test, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (test()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

benchory::AuditRecord Record(const std::string& host, const std::string& imei, int n) {
    benchory::AuditRecord r;
    // For n from 0 to 59 the seconds field has two digits; for example 7 gives
    // "2024-05-01T12:00:07.000Z".
    r.time = "2024-05-01T12:00:" + std::string(n < 10 ? "0" : "") + std::to_string(n % 60) + ".000Z";
    r.host = host;
    r.source = "benchory-cli";
    r.road = "diagnostic";
    r.port = "COM3";
    r.operation = "identity set";
    // Each record gets a fresh write id, so records made by separate calls never share one.
    r.writeId = benchory::NewAuditWriteId();
    r.written = {{"imei", imei}};
    r.before.imei = imei;
    r.after.imei = imei;
    r.outcome = benchory::AuditOutcome::ok;
    return r;
}

// Each test gets its own PostgreSQL server and a work folder holding the audit log, the device map
// and a pgpass file. That file is made owner-only because libpq ignores a password file that
// others can read. The admin target runs init-db, then a station1 login role is created.
class AuditDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.Create(&error)) << error;
        admin = server.Target("postgres", "postgres");
        work = server.folder() / "station";
        fs::create_directories(work);
        auditLog = work / "audit.jsonl";
        deviceMap = work / "devicemap";
        passFile = work / "pgpass";
        {
            std::ofstream pass(passFile);
            pass << "*:*:*:station1:" << stationPassword << "\n";
        }
        fs::permissions(passFile, fs::perms::owner_read | fs::perms::owner_write);
        // Must come before CREATE ROLE: that statement names benchory_station as the new role's
        // group, so the group must already exist.
        auto init = Run({"audit", "init-db"}, admin);
        ASSERT_EQ(init.exitCode, 0) << Describe(init);
        ASSERT_EQ(Sql(admin, std::string("CREATE ROLE station1 LOGIN PASSWORD '") + stationPassword +
                                 "' IN ROLE benchory_station"),
                  "");
        station = server.Target("station1", "postgres");
    }

    // BENCHORY_DEVICEMAP and PGPASSFILE are always set. BENCHORY_AUDIT_DB is set only for a
    // non-empty target, so an empty target makes the CLI use the local log alone.
    CliSetup Cli(const std::string& target, const fs::path& log) const {
        CliSetup setup;
        setup.simDir = work / "no-remote-phone";
        setup.auditLog = log;
        setup.env = {{"BENCHORY_DEVICEMAP", deviceMap.string()}, {"PGPASSFILE", passFile.string()}};
        if (!target.empty()) setup.env.emplace_back("BENCHORY_AUDIT_DB", target);
        return setup;
    }

    CliOutcome Run(const std::vector<std::string>& args, const std::string& target) {
        return benchory::cli::testing::RunCli(Cli(target, auditLog), args);
    }
    // The default target is the station role, not admin.
    CliOutcome Run(const std::vector<std::string>& args) { return Run(args, station); }

    // Asks the CLI for the given log's unsent count. If the field is missing, it returns 999999,
    // so a check for 0 fails instead of passing.
    std::size_t Unsent(const fs::path& log) {
        auto run = benchory::cli::testing::RunCli(Cli(station, log), {"--json", "audit", "status"});
        EXPECT_EQ(run.exitCode, 0) << Describe(run);
        return run.first().value("unsent", std::size_t(999999));
    }

    // The "0" prefix turns an empty answer into 0 rather than making stol throw; "3" becomes "03",
    // which is still 3.
    long Stored() { return std::stol("0" + Sql(admin, "SELECT count(*) FROM benchory_audit")); }

    void StartPhone() {
        ::setenv("BENCHORY_DEVICEMAP", deviceMap.c_str(), 1);
        SimOptions options;
        options.mode = "calibration";
        options.extraArgs = {"--com", "COM3"};
        std::string error;
        ASSERT_TRUE(phone.start(options, &error)) << error;
        // The CLI's --port COM3 needs the com3 link in the device map, so the test waits for the
        // sim to create it.
        ASSERT_TRUE(Eventually([&] { return fs::is_symlink(deviceMap / "dosdevices" / "com3"); }));
    }

    void WriteLog(const fs::path& log, std::size_t count, const std::string& host) {
        std::ofstream out(log, std::ios::app);
        for (std::size_t i = 0; i < count; ++i) {
            // The IMEI is "35" followed by 100000000000 + i; for example i = 0 gives
            // "35100000000000". The seconds field cycles through 0 to 59.
            auto r = Record(host, "35" + std::to_string(100000000000 + i), int(i % 60));
            r.id = benchory::NewAuditWriteId();
            out << benchory::AuditRecordToJson(r) << "\n";
        }
    }

    void TearDown() override { ::unsetenv("BENCHORY_DEVICEMAP"); }

    PgServer server;
    TavikSim phone;
    std::string admin, station;
    fs::path work, auditLog, deviceMap, passFile;
};

TEST_F(AuditDatabase, TwoStationsLandInOneTableAndAQueryByImeiReturnsBothInTimeOrder) {
    StartPhone();
    const std::string imei = "356938035643809";
    // This station: a real write; its records go on in the background.
    auto set = Run({"--json", "--port", "COM3", "identity", "set", "--imei", imei});
    ASSERT_EQ(set.exitCode, 0) << Describe(set);
    EXPECT_TRUE(Eventually([&] { return Unsent(auditLog) == 0; })) << "the background sender never sent";
    EXPECT_EQ(Stored(), 2);  // pending and outcome
    // The IMEI as the phone reports it after the write.
    const auto local = benchory::ReadAuditLog(auditLog);
    ASSERT_EQ(local.records.size(), 2u);
    ASSERT_TRUE(local.records[1].after.imei.has_value());
    const std::string phoneImei = *local.records[1].after.imei;
    // Another station, later, with its own log.
    const fs::path otherLog = work / "other.jsonl";
    auto later = Record("station-b", phoneImei, 0);
    // A time after the first station's write, so it sorts second and is the only record after the
    // 2098 cut-off.
    later.time = "2099-01-01T00:00:00.000Z";
    ASSERT_TRUE(benchory::AppendAudit(otherLog, later));
    auto sync = benchory::cli::testing::RunCli(Cli(station, otherLog), {"audit", "sync"});
    ASSERT_EQ(sync.exitCode, 0) << Describe(sync);

    auto show = Run({"--json", "audit", "show", "--imei", phoneImei});
    ASSERT_EQ(show.exitCode, 0) << Describe(show);
    // The pending and outcome records of a write merge into one line.
    ASSERT_EQ(show.json.size(), 2u) << show.out;  // one line per write
    EXPECT_NE(show.json[0]["host"], "station-b");
    EXPECT_EQ(show.json[1]["host"], "station-b");
    EXPECT_EQ(show.json[0]["finished"], true);
    EXPECT_LT(show.json[0]["time"].get<std::string>(), show.json[1]["time"].get<std::string>());

    // The filters, from the database and from the local log alike.
    struct Case {
        std::vector<std::string> filter;
        // database counts rows from both stations. local counts what this station's own log shows
        // with no database, where the two records of its write merge into one line.
        std::size_t database, local;
    } cases[] = {
        {{"--host", "station-b"}, 1, 0},
        {{"--since", "2098-01-01"}, 1, 0},
        {{"--until", "2098-01-01"}, 1, 1},
        {{"--outcome", "ok"}, 2, 1},
        {{"--outcome", "failed"}, 0, 0},
        {{"--fsn", "no-such-fsn"}, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--json", "audit", "show"};
        args.insert(args.end(), c.filter.begin(), c.filter.end());
        auto db = Run(args);
        ASSERT_EQ(db.exitCode, 0) << Describe(db);
        EXPECT_EQ(db.json.size(), c.database) << c.filter[0] << "\n" << db.out;
        // An empty target leaves BENCHORY_AUDIT_DB unset, so show reads audit.jsonl and answers
        // with a single object holding a records array.
        auto local = Run(args, "");
        ASSERT_EQ(local.exitCode, 0) << Describe(local);
        EXPECT_EQ(local.first()["records"].size(), c.local) << c.filter[0] << "\n" << local.out;
    }
}

// The server is stopped before the write. The write still succeeds and its two records are kept
// locally. The background sender fails and leaves a .backoff file, and sync exits with 4. Once the
// server is back, sync sends both records. Resending them after the .sent marks are deleted stores
// nothing new.
TEST_F(AuditDatabase, ServerDownLeavesTheWriteAndItsRecordsUnsentUntilItIsBackThenSentOnce) {
    StartPhone();
    ASSERT_TRUE(server.Stop());
    auto set = Run({"--json", "--port", "COM3", "stations", "set", "all=done"});
    ASSERT_EQ(set.exitCode, 0) << Describe(set);
    EXPECT_EQ(set.first()["audit"]["stored"], true);
    EXPECT_EQ(benchory::ReadAuditLog(auditLog).records.size(), 2u);
    // The background sender tried and failed: the records wait.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(Eventually([&] { return fs::exists(fs::path(auditLog.string() + ".backoff")); }));
    EXPECT_EQ(Unsent(auditLog), 2u);
    auto status = Run({"audit", "status"});
    EXPECT_NE(status.out.find("2 record(s) not yet sent"), std::string::npos) << status.out;
    auto refused = Run({"audit", "sync"});
    EXPECT_EQ(refused.exitCode, 4) << Describe(refused);
    EXPECT_EQ(Unsent(auditLog), 2u);

    ASSERT_TRUE(server.Start());
    auto sync = Run({"--json", "audit", "sync"});
    ASSERT_EQ(sync.exitCode, 0) << Describe(sync);
    EXPECT_EQ(sync.first()["sent"], 2);
    EXPECT_EQ(Unsent(auditLog), 0u);
    EXPECT_EQ(Stored(), 2);
    // Sent again as if the marks were lost: still stored once.
    fs::remove(auditLog.string() + ".sent");
    auto again = Run({"--json", "audit", "sync"});
    ASSERT_EQ(again.exitCode, 0) << Describe(again);
    EXPECT_EQ(again.first()["sent"], 2);
    // Both records were sent again, but the database already held their ids, so no new rows were
    // stored.
    EXPECT_EQ(again.first()["stored"], 0);
    EXPECT_EQ(Stored(), 2);
}

// Two processes sync the same 3000-record backlog at once. Both must exit 0, and the number of
// distinct ids must equal the number of rows, so no record is stored twice.
TEST_F(AuditDatabase, TwoProcessesSendingOneBacklogStoreEachRecordOnce) {
    WriteLog(auditLog, 3000, "line-1");
    CliProcess a(Cli(station, auditLog), {"audit", "sync"});
    CliProcess b(Cli(station, auditLog), {"audit", "sync"});
    ASSERT_TRUE(a.started() && b.started());
    auto ra = a.Wait(), rb = b.Wait();
    EXPECT_EQ(ra.exitCode, 0) << Describe(ra);
    EXPECT_EQ(rb.exitCode, 0) << Describe(rb);
    EXPECT_EQ(Stored(), 3000);
    EXPECT_EQ(Sql(admin, "SELECT count(DISTINCT id) FROM benchory_audit"), "3000");
    EXPECT_EQ(Unsent(auditLog), 0u);
}

TEST_F(AuditDatabase, SenderKilledMidSendLosesAndDoublesNothing) {
    // Enough batches that the kill lands between the first and the last.
    WriteLog(auditLog, 6000, "line-1");
    CliProcess sync(Cli(station, auditLog), {"audit", "sync"});
    ASSERT_TRUE(sync.started());
    ASSERT_TRUE(Eventually([&] { return Stored() > 0; }));
    sync.Signal(SIGKILL);
    const auto killed = sync.Wait();
    const long before = Stored();
    EXPECT_GT(Unsent(auditLog), 0u) << "the sender finished before it was killed: " << Describe(killed) << before;
    auto again = Run({"audit", "sync"});
    ASSERT_EQ(again.exitCode, 0) << Describe(again);
    // The second sync must complete the rows to exactly 6000: nothing is lost from the killed run
    // and nothing is doubled.
    EXPECT_EQ(Stored(), 6000);
    EXPECT_EQ(Unsent(auditLog), 0u);
}

// The wrong password is tried once in the connection string and once through a wrong pgpass file.
// Each of three commands must exit 4 with the server's authentication message. Then all output,
// plus every file directly in the work folder except the two password files, must hold neither
// password.
TEST_F(AuditDatabase, WrongPasswordIsAClearErrorAndTheSecretAppearsNowhere) {
    const std::string wrong = "Wrong-Secret-4be1d2";
    WriteLog(auditLog, 3, "line-1");
    // The password in the connection string, and in a password file.
    const fs::path wrongPass = work / "wrong-pgpass";
    {
        std::ofstream pass(wrongPass);
        pass << "*:*:*:station1:" << wrong << "\n";
    }
    fs::permissions(wrongPass, fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& target : {station + " password=" + wrong, station}) {
        auto setup = Cli(target, auditLog);
        // Both targets use the wrong password file. In the first, the password in the connection
        // string takes precedence over any file.
        for (auto& [key, value] : setup.env)
            if (key == "PGPASSFILE") value = wrongPass.string();
        std::string everything;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"audit", "sync"}, {"--json", "audit", "sync"}, {"audit", "show"}}) {
            auto run = benchory::cli::testing::RunCli(setup, args);
            EXPECT_EQ(run.exitCode, 4) << Describe(run);
            EXPECT_NE(run.err.find("password authentication failed"), std::string::npos) << run.err;
            everything += run.out + run.err;
        }
        // directory_iterator does not descend into subfolders, so only files directly in the work
        // folder are searched.
        for (const auto& file : fs::directory_iterator(work))
            if (file.is_regular_file() && file.path() != wrongPass && file.path() != passFile) everything += ReadAll(file.path());
        EXPECT_EQ(everything.find(wrong), std::string::npos) << everything;
        EXPECT_EQ(everything.find(stationPassword), std::string::npos);
    }
    // Nothing was marked sent, so all three records still wait.
    EXPECT_EQ(Unsent(auditLog), 3u);
}

TEST_F(AuditDatabase, StationRoleMayAddAndReadButNeverChangeHistory) {
    WriteLog(auditLog, 2, "line-1");
    ASSERT_EQ(Run({"audit", "sync"}).exitCode, 0);
    // passfile= in the connection string makes Sql log in with the station's own password file.
    const std::string asStation = station + " passfile=" + passFile.string();
    EXPECT_EQ(Sql(asStation, "SELECT count(*) FROM benchory_audit"), "2");
    for (const char* statement : {"UPDATE benchory_audit SET outcome = 'ok'", "DELETE FROM benchory_audit",
                                  "TRUNCATE benchory_audit", "DROP TABLE benchory_audit"}) {
        const auto answer = Sql(asStation, statement);
        // Every change to stored rows and the table drop must fail with error code 42501, and the
        // row count stays 2.
        EXPECT_TRUE(answer.starts_with("error:42501")) << statement << ": " << answer;
    }
    EXPECT_EQ(Stored(), 2);
}

TEST_F(AuditDatabase, HostileTextIsStoredAndReadBackByteForByte) {
    // Quotes, a backslash, an SQL comment, a tab, "$1" and non-ASCII bytes. It is placed in the
    // FSN fields, the written values, a message and the host.
    const std::string hostile = "F'S\"N\\x;y'; DROP TABLE benchory_audit; --\t$1 \xe8\xbf\x9b";
    auto r = Record("line-'1\";", "356938035643809", 1);
    r.before.fsn = hostile;
    r.after.fsn = hostile;
    r.written = {{"fsn", hostile}};
    r.messages = {hostile};
    ASSERT_TRUE(benchory::AppendAudit(auditLog, r));
    auto sync = Run({"audit", "sync"});
    ASSERT_EQ(sync.exitCode, 0) << Describe(sync);
    auto show = Run({"--json", "audit", "show", "--fsn", hostile, "--host", "line-'1\";"});
    ASSERT_EQ(show.exitCode, 0) << Describe(show);
    ASSERT_EQ(show.json.size(), 1u) << show.out;
    EXPECT_EQ(show.json[0]["before"]["fsn"], hostile);
    EXPECT_EQ(show.json[0]["after"]["fsn"], hostile);
    EXPECT_EQ(show.json[0]["written"]["fsn"], hostile);
    EXPECT_EQ(show.json[0]["messages"][0], hostile);
    // Read as admin straight from the table, so the stored column itself holds the exact bytes;
    // one row left also shows that the embedded DROP never ran.
    EXPECT_EQ(Sql(admin, "SELECT fsn_after FROM benchory_audit"), hostile);
    EXPECT_EQ(Stored(), 1);
}

TEST_F(AuditDatabase, DialogSenderThreadSendsEachRecordOffTheCallersPath) {
    ::setenv("BENCHORY_AUDIT_DB", station.c_str(), 1);
    ::setenv("PGPASSFILE", passFile.c_str(), 1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(benchory::AppendAudit(auditLog, Record("dialog-pc", "35693803564380", i)));
        // Woken after each append. The records arrive only through the sender thread, and the test
        // waits until all three are stored and none are unsent.
        benchory::WakeAuditSender(auditLog);
    }
    EXPECT_TRUE(Eventually([&] { return Stored() == 3; })) << Stored();
    EXPECT_TRUE(Eventually([&] { return Unsent(auditLog) == 0; }));
    ::unsetenv("BENCHORY_AUDIT_DB");
    ::unsetenv("PGPASSFILE");
}

}  // namespace
