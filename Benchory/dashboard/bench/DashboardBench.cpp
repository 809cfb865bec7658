// A benchmark, not a test: the server time of each page and API call over a
// line's worth of history. A real PostgreSQL server gets N generated records
// (default 1,000,000: 20 stations over 60 days, two records per write, a few
// failed, lost and unfinished writes), the dashboard's routes serve them on
// 127.0.0.1, and each request is timed from send to last byte (so the time
// includes the local HTTP round trip). Prints the first (cold) time, the
// median and the 95th percentile of each against the 100 ms goal; past days'
// hourly counts are cached, so a week's chart is cold only on its first request.
//   dashboard_bench [RECORDS] [REQUESTS] [--hold]
// --hold prints the database's connection string and waits for a line on
// standard input before the timing, to look at the queries' plans meanwhile.
#include "AuditDatabase.h"
#include "PgServer.h"
#include "Queries.h"
#include "Server.h"

#include <httplib.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double goalMs = 100;

bool Exec(const std::string& target, const std::string& sql, std::string* value = nullptr) {
    PGconn* c = PQconnectdb(target.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    const auto status = PQresultStatus(r);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "dashboard_bench: %s\n", PQresultErrorMessage(r));
    if (ok && value && PQntuples(r) > 0) *value = PQgetvalue(r, 0, 0);
    PQclear(r);
    PQfinish(c);
    return ok;
}

// Writes numbered 0..records/2: write w is on station w % 20, at a time
// spread evenly over the 60 days up to now; its phone is w / 3 (a phone
// meets three stations). Outcomes: 1 in 25 failed, 1 in 100 lost, 1 in 200
// never finished (the pending record only).
std::string GenerateSql(long records) {
    const std::string writes = std::to_string(records / 2);
    const std::string phone = "lpad((w / 3)::text, 6, '0')";
    const std::string outcome =
        "CASE WHEN w % 25 = 0 THEN 'failed' WHEN w % 100 = 1 THEN 'lost' ELSE 'ok' END";
    auto record = [&](const std::string& kind, const std::string& offset) {
        const std::string id = "md5(w::text || " + kind + ")::uuid";
        const std::string time = "(now() - interval '60 days' + (w * interval '60 days' / " + writes + ")" + offset + ")";
        return "SELECT " + id + ", " + time + ", 'line-' || (w % 20), 'benchory-cli', 'diagnostic', 'COM3',"
               " 'identity set', " + kind + ", 'w' || w,"
               " 'SN-' || " + phone + ", '35693803' || " + phone + " || '0', '0002c7' || " + phone + ","
               " 'SN-' || " + phone + ", '35693803' || " + phone + " || '0', '0002c7' || " + phone + ","
               " jsonb_build_object('id', " + id + ", 'time', to_char(" + time +
               " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), 'host', 'line-' || (w % 20),"
               " 'source', 'benchory-cli', 'road', 'diagnostic', 'port', 'COM3', 'operation', 'identity set',"
               " 'writeId', 'w' || w, 'written', jsonb_build_object('imei', '35693803' || " + phone + " || '0'),"
               " 'before', jsonb_build_object('fsn', 'SN-' || " + phone + "),"
               " 'after', jsonb_build_object('fsn', 'SN-' || " + phone + "), 'outcome', " + kind + ","
               " 'messages', CASE WHEN " + kind + " = 'failed' THEN jsonb_build_array('Write IMEI error!')"
               " ELSE jsonb_build_array() END)"
               " FROM generate_series(0, " + writes + " - 1) AS w";
    };
    return "INSERT INTO benchory_audit (id, time, host, source, road, port, operation, outcome, write_id,"
           " fsn_before, imei_before, bt_before, fsn_after, imei_after, bt_after, record) " +
           record("'pending'", "") + " UNION ALL " +
           record(outcome, " + interval '3 seconds'") + " WHERE w % 200 <> 2";
}

}  // namespace

int main(int argc, char** argv) {
    const long records = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 40;
    if (records < 1000 || requests < 1) {
        std::fprintf(stderr, "usage: dashboard_bench [RECORDS >= 1000] [REQUESTS]\n");
        return 2;
    }
    benchory::testing::PgServer server;
    std::string error;
    if (!server.Create(&error)) {
        std::fprintf(stderr, "dashboard_bench: %s\n", error.c_str());
        return 1;
    }
    const std::string admin = server.Target("postgres", "postgres");
    {
        auto db = benchory::AuditDatabase::Connect(admin, &error);
        if (!db || !db->InitSchema(&error)) {
            std::fprintf(stderr, "dashboard_bench: %s\n", error.c_str());
            return 1;
        }
    }
    const auto filling = Clock::now();
    if (!Exec(admin, GenerateSql(records)) || !Exec(admin, "VACUUM ANALYZE benchory_audit")) return 1;
    std::string stored;
    Exec(admin, "SELECT count(*) FROM benchory_audit", &stored);
    std::printf("%s records generated in %.1f s\n", stored.c_str(),
                std::chrono::duration<double>(Clock::now() - filling).count());

    if (argc > 3 && std::string(argv[3]) == "--hold") {
        std::printf("database: %s\n(press Enter to time the requests)\n", admin.c_str());
        std::fflush(stdout);
        std::getchar();
    }

    benchory::dashboard::ConnectionPool pool(admin);
    benchory::dashboard::ServerOptions options;
    httplib::Server http;
    benchory::dashboard::InstallRoutes(http, pool, options);
    const int port = http.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { http.listen_after_bind(); });

    std::string today, weekAgo, someImei;
    Exec(admin, "SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD')", &today);
    Exec(admin, "SELECT to_char((now() - interval '6 days') AT TIME ZONE 'UTC', 'YYYY-MM-DD')", &weekAgo);
    Exec(admin, "SELECT imei_after FROM benchory_audit ORDER BY time DESC LIMIT 1", &someImei);
    const std::vector<std::string> paths = {
        "/",
        "/api/line",
        "/throughput?day=" + today,
        "/api/throughput?span=week&day=" + weekAgo,
        "/throughput?span=week&day=" + weekAgo,
        "/failures",
        "/api/failures?from=" + weekAgo + "&until=" + today,
        "/records?outcome=failed&host=line-0&operation=identity%20set&message=Write%20IMEI%20error!",
        "/api/records?outcome=failed&from=" + weekAgo + "&until=" + today,
        "/phone?q=" + someImei,
        "/api/phone?q=" + someImei,
        "/static/dashboard.js",
    };

    httplib::Client client("127.0.0.1", port);
    std::printf("%-64s %9s %9s %9s  goal %.0f ms\n", "request", "first", "median", "p95", goalMs);
    bool allMet = true;
    for (const auto& path : paths) {
        std::vector<double> ms;
        double first = 0;
        for (int i = 0; i < requests + 3; ++i) {
            const auto start = Clock::now();
            const auto res = client.Get(path);
            const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!res || res->status != 200) {
                std::fprintf(stderr, "dashboard_bench: %s answered %d\n", path.c_str(), res ? res->status : -1);
                return 1;
            }
            if (i == 0) first = took;
            if (i >= 3) ms.push_back(took);  // the first ones warm the caches
        }
        std::sort(ms.begin(), ms.end());
        const double median = ms[ms.size() / 2];
        const double p95 = ms[std::min(ms.size() - 1, std::size_t(double(ms.size()) * 0.95))];
        allMet = allMet && p95 < goalMs;
        std::printf("%-64s %6.1f ms %6.1f ms %6.1f ms  %s\n", path.substr(0, 64).c_str(), first, median, p95,
                    p95 < goalMs ? "met" : "MISSED");
    }
    http.stop();
    serving.join();
    std::printf("%s\n", allMet ? "every request's p95 is under the goal" : "some requests miss the goal");
    return allMet ? 0 : 1;
}
