// The line dashboard as an operator sees it: headless Chromium loads each
// page from the real benchory-dashboard, which reads what two stations'
// real benchory-cli runs against emulated phones sent to a real PostgreSQL
// server; one write fails (the phone refuses TAT mode) and one phone's FSN
// is hostile markup that must show as text and never run.
#include "CliProcess.h"
#include "DashboardProcess.h"
#include "PgServer.h"
#include "PgSql.h"
#include "TavikSim.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using benchory::cli::testing::CliOutcome;
using benchory::cli::testing::CliSetup;
using benchory::dashboard::testing::DashboardProcess;
using benchory::testing::PgServer;
using benchory::testing::Sql;
using tavik::sim::testing::SimOptions;
using tavik::sim::testing::TavikSim;
using namespace std::chrono_literals;

// Written both into the pgpass file and into the CREATE ROLE statements, so each login role can
// connect through PGPASSFILE.
constexpr const char* stationPassword = "Station-Pw-5d21";
constexpr const char* viewerPassword = "Viewer-Pw-8e4b";
// Would retitle the page if it ever ran; the quotes would end an attribute
// or an SQL string if either were built by pasting.
const std::string hostileFsn = "<script>document.title='pwned'</script>\"'; DROP TABLE x;--";
// The IMEIs written by station A (accepted) and by station B (refused by its phone).
constexpr const char* imeiA = "356938035643809";
constexpr const char* imeiB = "490154203237518";

// The first Chromium binary found at either path; an empty path makes every test skip.
fs::path Chromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (fs::exists(p)) return p;
    return {};
}

// Puts a CLI run's exit code and both streams into one message for a failure report.
std::string Describe(const CliOutcome& o) {
    return "exit " + std::to_string(o.exitCode) + "\nstdout: " + o.out + "\nstderr: " + o.err;
}

// Percent-encodes every byte except letters, digits and -_.; for example '<' (0x3C) becomes %3C
// and a space becomes %20, so the hostile FSN travels as one query value.
std::string UrlEncoded(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// One database, two stations' records and a running dashboard for the suite:
// the pages are read, never written, so each test may share them.
class DashboardInBrowser : public ::testing::Test {
protected:
    // With a tool missing, world stays null; SetUp then skips each test before reaching it.
    static void SetUpTestSuite() {
        if (Chromium().empty() || benchory::testing::PostgresBinaries().empty()) return;
        world = new World;
        world->Build();
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }
    // A failed Build leaves its first reason in world->error, and this assert makes each test fail
    // with that reason.
    void SetUp() override {
        if (Chromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
        if (benchory::testing::PostgresBinaries().empty()) GTEST_SKIP() << "PostgreSQL is not installed";
        ASSERT_EQ(world->error, "");
    }

    struct World {
        PgServer server;
        fs::path work, deviceMap, passFile;
        // Index 0 is the COM3 emulator and index 1 the COM4 one, the order Build starts them in;
        // the fault command picks the COM4 phone by index.
        std::vector<std::unique_ptr<TavikSim>> phones;
        std::unique_ptr<DashboardProcess> dashboard;
        int port = 0;
        std::string admin, error;

        // Shuts the dashboard down before the phones; server is destroyed after this body and the
        // other members, so the database stops last.
        ~World() {
            dashboard.reset();
            phones.clear();
            ::unsetenv("BENCHORY_DEVICEMAP");
        }

        // BENCHORY_AUDIT_DB must stay the last entry, since Build swaps it for the admin target
        // through env.back().
        CliSetup Cli(const std::string& station) const {
            CliSetup setup;
            setup.simDir = work / "no-remote-phone";
            setup.auditLog = work / (station + ".jsonl");
            setup.env = {{"BENCHORY_DEVICEMAP", deviceMap.string()},
                         {"PGPASSFILE", passFile.string()},
                         {"BENCHORY_STATION", station},
                         {"BENCHORY_AUDIT_DB", server.Target("station1", "postgres")}};
            return setup;
        }
        // Keeps only the first reason and always returns false, so callers can write return
        // Fail(...).
        bool Fail(const std::string& what) {
            if (error.empty()) error = what;
            return false;
        }
        // True when the CLI exits with the expected code; any other code records the run and
        // fails.
        bool Run(const std::string& station, const std::vector<std::string>& args, int expected) {
            const auto run = benchory::cli::testing::RunCli(Cli(station), args);
            return run.exitCode == expected || Fail(station + ": " + Describe(run));
        }

        bool Build() {
            if (!server.Create(&error)) return false;
            admin = server.Target("postgres", "postgres");
            // The line's working files live inside the server's temporary folder, so the PgServer
            // removes them as well.
            work = server.folder() / "line";
            deviceMap = work / "devicemap";
            passFile = work / "pgpass";
            fs::create_directories(work);
            // libpq reads this file as host:port:database:user:password lines; each * matches any
            // host, port and database.
            std::ofstream(passFile) << "*:*:*:station1:" << stationPassword << "\n*:*:*:viewer:" << viewerPassword
                                    << "\n";
            // libpq ignores a password file whose permissions are wider than owner read and write.
            fs::permissions(passFile, fs::perms::owner_read | fs::perms::owner_write);
            // init-db runs with the postgres administrator's connection in place of station1's.
            auto init = benchory::cli::testing::RunCli(
                [&] {
                    auto s = Cli("admin");
                    s.env.back().second = admin;
                    return s;
                }(),
                {"audit", "init-db"});
            if (init.exitCode != 0) return Fail("init-db: " + Describe(init));
            // Each login role joins a group role that init-db is expected to have made. Sql
            // returns an empty string on success, so any text is an error.
            for (const std::string& role : {std::string("CREATE ROLE station1 LOGIN PASSWORD '") + stationPassword +
                                               "' IN ROLE benchory_station",
                                           std::string("CREATE ROLE viewer LOGIN PASSWORD '") + viewerPassword +
                                               "' IN ROLE benchory_dashboard"})
                if (auto r = Sql(admin, role); !r.empty()) return Fail(r);

            // Two phones in one device map; the emulators inherit it.
            ::setenv("BENCHORY_DEVICEMAP", deviceMap.c_str(), 1);
            // Each emulator gets its own COM port, and start fills error when it fails.
            for (const char* port : {"COM3", "COM4"}) {
                auto phone = std::make_unique<TavikSim>();
                SimOptions options;
                options.mode = "calibration";
                options.extraArgs = {"--com", port};
                if (!phone->start(options, &error)) return false;
                phones.push_back(std::move(phone));
            }
            // Waits up to 30 s for each emulator's symlink to appear in the device map; the loop
            // ends at the deadline either way.
            for (const char* link : {"com3", "com4"}) {
                const auto end = std::chrono::steady_clock::now() + 30s;
                while (!fs::is_symlink(deviceMap / "dosdevices" / link) && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(20ms);
            }
            // Station A: one phone, identity and stations. Station B: the
            // hostile FSN, then an IMEI the phone refuses (no TAT mode).
            if (!Run("line-a", {"--json", "--port", "COM3", "identity", "set", "--fsn", "SN-A-0001", "--imei", imeiA,
                                "--bt-address", "0002c7000a01"},
                     0) ||
                !Run("line-a", {"--json", "--port", "COM3", "stations", "set", "Calibration=done"}, 0) ||
                !Run("line-b", {"--json", "--port", "COM4", "identity", "set", "--fsn", hostileFsn}, 0))
                return false;
            // The COM4 phone now refuses TAT mode, so the IMEI write that follows must end with
            // exit code 4.
            if (!phones[1]->command("fault refuse-tat 1").ok) return Fail("fault refuse-tat");
            if (!Run("line-b", {"--json", "--port", "COM4", "identity", "set", "--imei", imeiB}, 4)) return false;
            for (const char* station : {"line-a", "line-b"})
                if (!Run(station, {"audit", "sync"}, 0)) return false;
            // Four writes (A identity, A stations, B FSN, B IMEI) each leave two records, a
            // pending one and its outcome, giving 8.
            if (auto n = Sql(admin, "SELECT count(*) FROM benchory_audit"); n != "8")
                return Fail("expected 8 records (4 writes) in the database, found " + n);

            // The dashboard logs in as viewer, with its password taken from the same pgpass file.
            dashboard = std::make_unique<DashboardProcess>(
                std::vector<std::string>{"--db", server.Target("viewer", "postgres")},
                std::vector<std::pair<std::string, std::string>>{{"PGPASSFILE", passFile.string()}});
            // WaitListening yields the port once the dashboard listens, and nothing if it never
            // does.
            const auto listening = dashboard->WaitListening();
            if (!listening) return Fail("dashboard did not start: " + dashboard->err());
            port = *listening;
            return true;
        }
    };

    // The page's DOM after its script has run for a few (virtual) seconds,
    // long enough for one refresh.
    static std::string Dom(const std::string& path) {
        // Reuses the CLI runner to launch Chromium; the sim folder and audit log fields are filled
        // as for any CLI run.
        CliSetup setup;
        setup.program = Chromium();
        setup.simDir = world->work / "no-remote-phone";
        setup.auditLog = world->work / "unused.jsonl";
        // --virtual-time-budget=7000 lets page timers run for 7 virtual seconds before --dump-dom
        // prints the DOM; the run may take up to 120 s of real time.
        const auto run = benchory::cli::testing::RunCli(
            setup,
            {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-extensions",
             "--no-first-run", "--user-data-dir=" + (world->work / "chromium").string(),
             "--virtual-time-budget=7000", "--dump-dom", "http://127.0.0.1:" + std::to_string(world->port) + path},
            120s);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out;
    }

    // The station's row in the line table: its counts, last hour then today.
    static std::vector<std::string> Row(const std::string& dom, const std::string& station) {
        // station is pasted into the pattern as is, which suits names like line-a; the optional
        // silent class lets that row's other form match too.
        const std::regex row("<tr(?: class=\"silent\")?><td class=\"station\">" + station + "</td>(.*?)</tr>");
        std::smatch m;
        if (!std::regex_search(dom, m, row)) return {};
        std::vector<std::string> cells;
        // Only cells whose class starts with num are taken, each holding digits alone, in page
        // order.
        const std::regex cell("<td class=\"num[^\"]*\">(\\d+)</td>");
        const std::string text = m[1];
        for (auto it = std::sregex_iterator(text.begin(), text.end(), cell); it != std::sregex_iterator(); ++it)
            cells.push_back((*it)[1]);
        return cells;
    }

    static inline World* world = nullptr;
};

TEST_F(DashboardInBrowser, LineNowCountsEachStationsPhonesAndWritesAndRefreshesItself) {
    const std::string dom = Dom("/");
    // Phones, ok, failed, lost: last hour, then today.
    EXPECT_EQ(Row(dom, "line-a"), (std::vector<std::string>{"1", "2", "0", "0", "1", "2", "0", "0"})) << dom;
    // line-b has one phone, one ok write (the FSN) and one failed write (the refused IMEI), the
    // same in the last hour and today.
    EXPECT_EQ(Row(dom, "line-b"), (std::vector<std::string>{"1", "1", "1", "0", "1", "1", "1", "0"})) << dom;
    // The page's own script ran under the page's policy and refreshed it.
    EXPECT_TRUE(std::regex_search(dom, std::regex("<span id=\"refreshed\"[^>]*>updated "))) << dom;
    // The silent class marks a station that has not sent; both just did, so no row may carry it.
    EXPECT_EQ(dom.find("class=\"silent\""), std::string::npos) << "both stations just sent";
}

TEST_F(DashboardInBrowser, HostileFsnShowsAsTextAndNeverRuns) {
    // The escaped FSN is looked for only on the phone search and records pages; on the line and
    // failures pages the check is only that no script ran.
    for (const std::string& path : {std::string("/"), "/phone?q=" + UrlEncoded(hostileFsn), std::string("/failures"),
                                    std::string("/records?host=line-b&outcome=any")}) {
        SCOPED_TRACE(path);
        const std::string dom = Dom(path);
        ASSERT_NE(dom.find("<title>"), std::string::npos) << dom;
        // A title ending in pwned would mean the injected script ran.
        EXPECT_EQ(dom.find("pwned</title>"), std::string::npos) << dom;
        EXPECT_EQ(dom.find("<script>document.title"), std::string::npos) << dom;
        if (path != "/" && path != "/failures")
            EXPECT_NE(dom.find("&lt;script&gt;document.title='pwned'&lt;/script&gt;\"'; DROP TABLE x;--"),
                      std::string::npos)
                << dom;
    }
    // The database still holds the FSN byte for byte.
    EXPECT_EQ(Sql(world->admin, "SELECT DISTINCT fsn_after FROM benchory_audit WHERE host = 'line-b' "
                                "AND outcome = 'ok'"),
              hostileFsn);
}

TEST_F(DashboardInBrowser, PhoneHistoryShowsWhatEachStationWroteInOrder) {
    const std::string dom = Dom("/phone?q=" + std::string(imeiA));
    // Captures each record row's outcome class, its station, the third cell and the written cell,
    // joined with spaces for comparison.
    const std::regex record("<tr class=\"record (\\w+)\"><td>[^<]*</td><td class=\"station\">([^<]*)</td>"
                            "<td>([^<]*)</td>.*?<td class=\"written\">([^<]*)</td>");
    std::vector<std::string> seen;
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), record); it != std::sregex_iterator(); ++it)
        seen.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
    const std::string identity = "identity set fsn = SN-A-0001, imei = " + std::string(imeiA) +
                                 ", btAddress = 0002c7000a01";
    // This phone had two writes, each a pending record followed by its ok record.
    ASSERT_EQ(seen.size(), 4u) << dom;
    EXPECT_EQ(seen[0], "pending line-a " + identity);
    EXPECT_EQ(seen[1], "ok line-a " + identity);
    // rfind from position 0 returns 0 only when seen[2] begins with the given text.
    EXPECT_EQ(seen[2].rfind("pending line-a stations set", 0), 0u) << seen[2];
    EXPECT_EQ(seen[3].rfind("ok line-a stations set", 0), 0u) << seen[3];
}

TEST_F(DashboardInBrowser, FailuresAreCountedByKindAndStationAndLinkToTheirRecords) {
    const std::string dom = Dom("/failures");
    // The count cell links to the matching records; the capture keeps its href.
    const std::regex byStation("<td class=\"station\">line-b</td><td>failed</td><td class=\"num\"><a href=\"([^\"]+)\">1</a>");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom, m, byStation)) << dom;
    EXPECT_EQ(dom.find("<td class=\"station\">line-a</td><td>failed"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td>identity set</td><td class=\"failed\">failed</td>"), std::string::npos) << dom;
    // The link leads to that one failed write's record.
    std::string link = m[1];
    // The href comes out HTML-escaped, so each &amp; is turned back into & before Chromium is
    // given it as a path.
    for (std::size_t at; (at = link.find("&amp;")) != std::string::npos;) link.replace(at, 5, "&");
    const std::string records = Dom(link);
    // The linked page should hold only failed records, among them the refused IMEI.
    EXPECT_NE(records.find("<tr class=\"record failed\">"), std::string::npos) << records;
    EXPECT_EQ(records.find("<tr class=\"record ok\">"), std::string::npos) << records;
    EXPECT_NE(records.find(imeiB), std::string::npos) << records;
}

TEST_F(DashboardInBrowser, ThroughputDrawsOneSeriesPerStation) {
    const std::string dom = Dom("/throughput");
    std::size_t series = 0;
    // Counts each <polyline> in the chart; two stations sent, so two series are expected.
    for (auto at = dom.find("<polyline"); at != std::string::npos; at = dom.find("<polyline", at + 1)) ++series;
    EXPECT_EQ(series, 2u) << dom;
    EXPECT_NE(dom.find("<td class=\"station\">line-a</td><td class=\"num\">1</td>"), std::string::npos) << dom;
}

}  // namespace
