// The real benchory-dashboard over HTTP against a real PostgreSQL server:
// what it refuses at start, the methods and parameters it refuses, its
// security headers, basic authentication, and that its role may only read.
#include "Accounts.h"
#include "AuditDatabase.h"
#include "AuditLog.h"
#include "DashboardProcess.h"
#include "PgServer.h"
#include "PgSql.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using benchory::dashboard::testing::DashboardProcess;
using benchory::testing::PgServer;
using benchory::testing::Sql;

constexpr const char* viewerPassword = "Viewer-Pw-41c2";

// The same IMEI sits in written and after, so phone searches by that number find the record;
// outcome must be a text that AuditOutcomeFromText accepts, since its result is taken with *.
benchory::AuditRecord Record(const std::string& outcome, const std::string& writeId) {
    benchory::AuditRecord r;
    r.id = benchory::NewAuditWriteId();
    r.time = "";
    r.host = "line-1";
    r.source = "benchory-cli";
    r.road = "diagnostic";
    r.port = "COM3";
    r.operation = "identity set";
    r.writeId = writeId;
    r.written = {{"imei", "356938035643809"}};
    r.after.imei = "356938035643809";
    r.outcome = *benchory::AuditOutcomeFromText(outcome);
    r.time = benchory::AuditTimeNow();
    return r;
}

// One database for the suite: the schema, a login role in the dashboard's
// group role, and one write's two records.
class DashboardHttp : public ::testing::Test {
protected:
    // Without PostgreSQL binaries, server stays null and SetUp skips every test; any later failure
    // is kept in setupError, so each test fails with that message.
    static void SetUpTestSuite() {
        if (benchory::testing::PostgresBinaries().empty()) return;
        server = new PgServer;
        std::string error;
        if (!server->Create(&error)) {
            setupError = error;
            return;
        }
        admin = server->Target("postgres", "postgres");
        auto db = benchory::AuditDatabase::Connect(admin, &error);
        if (!db || !db->InitSchema(&error)) {
            setupError = error;
            return;
        }
        const std::string write = benchory::NewAuditWriteId();
        std::size_t stored = 0;
        // A pending record and an ok record share one write id, so the table holds 2 rows, the
        // count the last test expects before and after its refused writes.
        if (!db->Insert({Record("pending", write), Record("ok", write)}, &stored, &error)) setupError = error;
        // The viewer logs in with a password but gets its rights only through membership in
        // benchory_dashboard, the role whose limits the tests check.
        const auto role = Sql(admin, std::string("CREATE ROLE viewer LOGIN PASSWORD '") + viewerPassword +
                                         "' IN ROLE benchory_dashboard");
        if (!role.empty()) setupError = role;
        // The target carries no password; each run finds it through the pgpass file named by
        // PGPASSFILE.
        viewer = server->Target("viewer", "postgres");
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!server) GTEST_SKIP() << "PostgreSQL is not installed";
        ASSERT_EQ(setupError, "");
        std::string pattern = (fs::temp_directory_path() / "benchory-dash-http-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        passFile = folder / "pgpass";
        // pgpass fields are host, port, database, user and password, with * matching any value.
        std::ofstream(passFile) << "*:*:*:viewer:" << viewerPassword << "\n";
        // libpq ignores a password file that group or others can read, so it is narrowed to the
        // owner.
        fs::permissions(passFile, fs::perms::owner_read | fs::perms::owner_write);
    }
    void TearDown() override {
        // The process is stopped before its folder, with its password file, is removed.
        dashboard.reset();
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }

    // Starts the dashboard on the viewer's connection; the port it listens on.
    int Start(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--db", viewer});
        dashboard = std::make_unique<DashboardProcess>(args, std::vector<std::pair<std::string, std::string>>{
                                                                 {"PGPASSFILE", passFile.string()}});
        // On failure the test is marked failed and port 0 is returned, so the test's requests then
        // fail to connect rather than crash.
        const auto port = dashboard->WaitListening();
        EXPECT_TRUE(port) << dashboard->err();
        return port.value_or(0);
    }

    static inline PgServer* server = nullptr;
    static inline std::string setupError, admin, viewer;
    fs::path folder, passFile;
    std::unique_ptr<DashboardProcess> dashboard;
};

TEST_F(DashboardHttp, AnotherAddressWithoutAccountsIsRefusedAtStart) {
    // Wildcard IPv4, wildcard IPv6 and a non-local address all exit with 2, not the 3 a failed
    // bind would give, so none gets as far as printing an address.
    for (const char* address : {"0.0.0.0", "::", "192.0.2.1"}) {
        SCOPED_TRACE(address);
        DashboardProcess run({"--listen", address, "--db", viewer});
        EXPECT_EQ(run.WaitExit(), 2);
        EXPECT_NE(run.err().find("give an account file with --accounts"), std::string::npos) << run.err();
        EXPECT_EQ(run.out().find("http://"), std::string::npos) << "it never listened";
    }
    // An account file that is plain text is refused as well.
    std::ofstream(folder / "accounts") << "quality:secret\n";
    // The line holds a password instead of a hash, which Load refuses by its format.
    DashboardProcess plain({"--listen", "0.0.0.0", "--accounts", (folder / "accounts").string(), "--db", viewer});
    EXPECT_EQ(plain.WaitExit(), 2);
    EXPECT_NE(plain.err().find("is not \"user:argon2id hash\""), std::string::npos) << plain.err();
}

// Every answer, 404, 405 and 400 included, must carry the Content-Security-Policy and nosniff
// headers.
TEST_F(DashboardHttp, EachRequestGetsItsStatusAndTheSecurityHeaders) {
    httplib::Client client("127.0.0.1", Start());
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;  // a part of the body
    };
    // Parameters are checked before any query. Month 13 and a quote after the day give 400. limit
    // takes only whole numbers from 1 to 1000, so 1e3 fails though it means 1000. An until before
    // from fails, and so do dates two months apart. q here is 70 characters against the limit of
    // 64, and a repeated host fails.
    const Case cases[] = {
        {"GET", "/", 200, "line-1"},
        {"GET", "/api/line", 200, "\"station\":\"line-1\""},
        {"GET", "/throughput?span=week&day=2024-05-01", 200, "<svg"},
        {"GET", "/failures", 200, "By kind"},
        {"GET", "/phone?q=356938035643809", 200, "356938035643809"},
        {"GET", "/api/phone?q=356938035643809", 200, "\"outcome\":\"pending\""},
        {"GET", "/static/dashboard.js", 200, "X-Benchory-Part"},
        {"GET", "/nowhere", 404, ""},
        {"POST", "/", 405, "only GET and HEAD"},
        {"PUT", "/api/line", 405, "only GET and HEAD"},
        {"DELETE", "/api/records", 405, "only GET and HEAD"},
        {"PATCH", "/phone", 405, "only GET and HEAD"},
        {"OPTIONS", "/", 405, "only GET and HEAD"},
        {"GET", "/api/throughput?day=2024-13-01", 400, "'day' must be a day"},
        {"GET", "/throughput?day=2024-05-01';--", 400, "'day' must be a day"},
        {"GET", "/api/throughput?span=month", 400, "'span' must be one of"},
        {"GET", "/api/records?limit=0", 400, "'limit' must be a whole number from 1 to 1000"},
        {"GET", "/api/records?limit=1e3", 400, "'limit'"},
        {"GET", "/api/records?outcome=maybe", 400, "'outcome'"},
        {"GET", "/api/failures?from=2024-05-02&until=2024-05-01", 400, "'until' must be"},
        {"GET", "/api/failures?from=2024-01-01&until=2024-03-01", 400, "'until' must be"},
        {"GET", "/api/phone", 400, "'q'"},
        {"GET", "/api/phone?q=0123456789012345678901234567890123456789012345678901234567890123456789", 400,
         "at most 64"},
        {"GET", "/api/records?host=a&host=b", 400, "more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // A bare Request sent with send lets any method name through, including OPTIONS and PATCH.
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        const auto res = client.send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        // find of an empty string always returns 0, so the 404 case places no condition on its
        // body.
        EXPECT_NE(res->body.find(c.body), std::string::npos) << res->body;
        const std::string csp = res->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        if (c.status == 405) EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
    }
    // The page's script is a file of its own; the page holds none inline.
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    // The script is loaded from /static with defer, and no inline <script> appears, which the
    // policy without unsafe-inline would block anyway.
    EXPECT_NE(page->body.find("<script src=\"/static/dashboard.js\" defer></script>"), std::string::npos);
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
}

TEST_F(DashboardHttp, WithAccountsOnlyTheRightPasswordIsServed) {
    const auto entry = benchory::dashboard::Accounts::Entry("quality", "Right-Pw-9", nullptr);
    ASSERT_TRUE(entry);
    const fs::path accounts = folder / "accounts";
    std::ofstream(accounts) << *entry << "\n";
    fs::permissions(accounts, fs::perms::owner_read | fs::perms::owner_write);
    const int port = Start({"--accounts", accounts.string()});
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        int status;
    };
    const Case cases[] = {
        {"none", nullptr, nullptr, 401},
        {"wrong password", "quality", "Wrong-Pw-9", 401},
        {"unknown user", "nobody", "Right-Pw-9", 401},
        {"right", "quality", "Right-Pw-9", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client is used for each case, so no credentials carry over from the previous
        // one.
        httplib::Client client("127.0.0.1", port);
        if (c.user) client.set_basic_auth(c.user, c.password);
        // The static script sits behind authentication too.
        for (const char* path : {"/", "/api/line", "/static/dashboard.js"}) {
            const auto res = client.Get(path);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.status) << path;
            if (c.status == 401) {
                EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Basic realm=", 0), 0u);
                // A refused request shows none of the records' station names.
                EXPECT_EQ(res->body.find("line-1"), std::string::npos);
            }
        }
    }
    // A write method is refused whoever asks.
    httplib::Client client("127.0.0.1", port);
    client.set_basic_auth("quality", "Right-Pw-9");
    // The right password does not open a write method: the answer is still 405.
    EXPECT_EQ(client.Post("/api/line", "{}", "application/json")->status, 405);
}

TEST_F(DashboardHttp, TheDashboardRoleMayOnlyRead) {
    // passfile is a libpq connection keyword, so the viewer's password comes from the same file as
    // the dashboard's.
    const std::string asViewer = viewer + " passfile=" + passFile.string();
    EXPECT_EQ(Sql(asViewer, "SELECT count(*) FROM benchory_audit"), "2");
    for (const char* write : {"DELETE FROM benchory_audit", "UPDATE benchory_audit SET outcome = 'ok'",
                              "INSERT INTO benchory_audit SELECT * FROM benchory_audit LIMIT 1",
                              "DELETE FROM benchory_audit_schema"}) {
        SCOPED_TRACE(write);
        // Sql gives back the error text, and each write, the schema table included, must be
        // denied.
        EXPECT_NE(Sql(asViewer, write).find("permission denied"), std::string::npos);
    }
    // The admin still counts 2 rows, so no write took effect.
    EXPECT_EQ(Sql(admin, "SELECT count(*) FROM benchory_audit"), "2");
}

}  // namespace
