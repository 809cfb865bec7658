/*
 * Reads the dashboard's figures from the benchory_audit table through libpq. Each Queries method
 * runs parameterised statements through Run and copies the rows into the DashboardData value
 * types, and the record lists share ReadRecords. ConnectionPool hands out connections inside a
 * Lease, and the Lease's destruction returns the connection through Give. Give keeps a connection
 * for the next Take only while it is healthy and idle.
 */
#include "Queries.h"

#include <libpq-fe.h>

#include <cstdlib>

namespace benchory::dashboard {

namespace {

struct Result {
    // Run stores the result even on failure, and PQclear does nothing on null, so a Result is
    // freed whatever happened.
    PGresult* r;
    ~Result() { PQclear(r); }
};

// A pending record left this long without its outcome is a lost write.
constexpr const char* unfinishedAfter = "5 minutes";

// The phone a record is about: its FSN, else its IMEI, else its BT address.
// The FSN comes first since it is read over the NV link alone, so even a
// write the engine refused knows it.
constexpr const char* phoneKey =
    "coalesce(fsn_after, fsn_before, imei_after, imei_before, bt_after, bt_before)";

bool Run(PGconn* c, const std::string& sql, const std::vector<const char*>& params, Result& out,
         std::string* error) {
    // Parameters are sent as text, a null pointer standing for SQL NULL; only a statement that
    // returns rows counts as success.
    out.r = PQexecParams(c, sql.c_str(), int(params.size()), nullptr, params.data(), nullptr, nullptr, 0);
    if (PQresultStatus(out.r) == PGRES_TUPLES_OK) return true;
    if (error) {
        std::string text = PQresultErrorMessage(out.r);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        *error = "cannot read the audit database: " + text;
    }
    return false;
}

// PQgetvalue gives an empty string for a NULL column, so Text yields "" and Long yields 0 there.
std::string Text(const Result& r, int row, int column) { return PQgetvalue(r.r, row, column); }
long Long(const Result& r, int row, int column) { return std::strtol(PQgetvalue(r.r, row, column), nullptr, 10); }

bool ReadRecords(PGconn* c, const std::string& sql, const std::vector<const char*>& params, int limit,
                 RecordList& out, std::string* error) {
    Result r{nullptr};
    if (!Run(c, sql, params, r, error)) return false;
    const int rows = PQntuples(r.r);
    // Callers ask for one row more than limit, so an extra row marks the list truncated and only
    // limit rows are parsed; records are appended to what out already holds.
    out.truncated = rows > limit;
    for (int i = 0; i < rows && i < limit; ++i) {
        if (auto record = AuditRecordFromJson(PQgetvalue(r.r, i, 0)))
            out.records.push_back(std::move(*record));
        else
            ++out.unreadable;
    }
    return true;
}

// An absent filter is bound as NULL, which makes its "$n::text IS NULL OR ..." clause true for
// every row.
const char* Param(const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; }

}  // namespace

bool Queries::Today(std::string& day, std::string* error) {
    Result r{nullptr};
    // The day comes from the database clock in UTC, not from this machine.
    if (!Run(connection_, "SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD')", {}, r, error)) return false;
    day = Text(r, 0, 0);
    return true;
}

bool Queries::Line(long silentLimitSeconds, LineNow& out, std::string* error) {
    out.silentLimitSeconds = silentLimitSeconds;
    // Every station that ever sent, and its last record: a skip scan of the
    // (host, time) index, so a long history costs one probe per station.
    Result stations{nullptr};
    // The recursion steps to the next larger host until the subquery returns NULL, and the final
    // WHERE drops that NULL row; every row also carries the database's current time.
    if (!Run(connection_,
             "WITH RECURSIVE hosts(host) AS ("
             " (SELECT host FROM benchory_audit ORDER BY host LIMIT 1)"
             " UNION ALL SELECT (SELECT a.host FROM benchory_audit a WHERE a.host > hosts.host ORDER BY a.host LIMIT 1)"
             " FROM hosts WHERE hosts.host IS NOT NULL)"
             " SELECT h.host, to_char(l.last AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'),"
             " floor(extract(epoch FROM now() - l.last))::bigint,"
             " to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
             " FROM hosts h CROSS JOIN LATERAL"
             " (SELECT max(time) AS last FROM benchory_audit a WHERE a.host = h.host) l"
             " WHERE h.host IS NOT NULL ORDER BY h.host",
             {}, stations, error))
        return false;
    out.stations.clear();
    for (int i = 0; i < PQntuples(stations.r); ++i) {
        StationNow s;
        s.host = Text(stations, i, 0);
        s.lastRecord = Text(stations, i, 1);
        s.silentSeconds = Long(stations, i, 2);
        out.now = Text(stations, i, 3);
        out.stations.push_back(std::move(s));
    }
    // With no stations the first query returns no rows, so the time is read on its own.
    if (out.now.empty()) {
        Result now{nullptr};
        if (!Run(connection_, "SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')", {},
                 now, error))
            return false;
        out.now = Text(now, 0, 0);
    }
    // Today's and the last hour's writes: a write is its records grouped by
    // write id (a record of an old log, without one, is a write of its own).
    const std::string sql =
        std::string("WITH w AS (SELECT host, min(time) AS started,"
                    " max(outcome) FILTER (WHERE outcome <> 'pending') AS outcome,"
                    " max(") + phoneKey + ") FILTER (WHERE outcome <> 'pending') AS phone"
        // The bound is written out (not joined in) so the time index serves it.
        " FROM benchory_audit WHERE time >= least(date_trunc('day', now()), now() - interval '1 hour')"
        " GROUP BY host, coalesce(write_id, id::text)),"
        " c AS (SELECT w.*, started >= now() - interval '1 hour' AS in_hour,"
        " started >= date_trunc('day', now()) AS in_day,"
        " (outcome = 'lost' OR (outcome IS NULL AND started < now() - interval '" + unfinishedAfter + "')) AS lost"
        " FROM w)"
        " SELECT host,"
        " count(DISTINCT phone) FILTER (WHERE in_hour AND outcome IS NOT NULL),"
        " count(*) FILTER (WHERE in_hour AND outcome = 'ok'), count(*) FILTER (WHERE in_hour AND outcome = 'failed'),"
        " count(*) FILTER (WHERE in_hour AND lost),"
        " count(DISTINCT phone) FILTER (WHERE in_day AND outcome IS NOT NULL),"
        " count(*) FILTER (WHERE in_day AND outcome = 'ok'), count(*) FILTER (WHERE in_day AND outcome = 'failed'),"
        " count(*) FILTER (WHERE in_day AND lost)"
        " FROM c GROUP BY host";
    // The window starts at the earlier of midnight and an hour ago, so just after midnight the
    // last hour still reaches into yesterday. A write's time is its first record. A write with
    // only its pending record has no outcome; it counts as lost once older than unfinishedAfter,
    // and phones count only finished writes.
    Result counts{nullptr};
    if (!Run(connection_, sql, {}, counts, error)) return false;
    for (int i = 0; i < PQntuples(counts.r); ++i) {
        const std::string host = Text(counts, i, 0);
        // Counts are matched by host to the stations of the first query; a station with no write
        // in the window keeps zero counts.
        for (auto& s : out.stations) {
            if (s.host != host) continue;
            s.lastHour = {Long(counts, i, 1), Long(counts, i, 2), Long(counts, i, 3), Long(counts, i, 4)};
            s.today = {Long(counts, i, 5), Long(counts, i, 6), Long(counts, i, 7), Long(counts, i, 8)};
        }
    }
    return true;
}

bool Queries::PhonesPerHour(const std::string& day, int hours, Throughput& out, std::string* error) {
    out.from = day;
    out.hours = hours;
    out.perStation.clear();
    const std::string h = std::to_string(hours);
    // Distinct phones per station and hour by hashing, not sorting.
    const std::string sql =
        std::string("SELECT host, (extract(epoch FROM hour - $1::date::timestamptz) / 3600)::int, count(*) FROM"
                    " (SELECT DISTINCT host, date_trunc('hour', time) AS hour, ") + phoneKey +
        " FROM benchory_audit WHERE time >= $1::date::timestamptz"
        " AND time < $1::date::timestamptz + $2::int * interval '1 hour' AND outcome <> 'pending') p"
        " GROUP BY 1, 2";
    // $1 is cast to midnight UTC, the connection's time zone, and the bucket counts hours from
    // there: from 2024-05-01, a record at 2024-05-03 05:10 lands in bucket 53.
    Result r{nullptr};
    if (!Run(connection_, sql, {day.c_str(), h.c_str()}, r, error)) return false;
    for (int i = 0; i < PQntuples(r.r); ++i) {
        auto& counts = out.perStation[Text(r, i, 0)];
        // A station gets its vector on its first row, so only stations with a phone in the span
        // appear. DISTINCT counts a phone once per station and hour, and rows with no key at all
        // share one NULL and count once.
        counts.resize(std::size_t(hours), 0);
        const long hour = Long(r, i, 1);
        if (hour >= 0 && hour < hours) counts[std::size_t(hour)] = Long(r, i, 2);
    }
    return true;
}

bool Queries::FailureGroups(const std::string& from, const std::string& until, Failures& out, std::string* error) {
    out.from = from;
    out.until = until;
    out.groups.clear();
    Result r{nullptr};
    // The message is the last element of the record's messages array, or '' when there is none;
    // groups come largest count first, then by their keys, and at most 1000 are returned.
    if (!Run(connection_,
             "SELECT host, operation, outcome, coalesce(record->'messages'->>-1, ''), count(*)"
             " FROM benchory_audit WHERE time >= $1::date::timestamptz AND time < $2::date::timestamptz"
             " AND outcome IN ('failed', 'lost') GROUP BY 1, 2, 3, 4 ORDER BY 5 DESC, 1, 2, 3, 4 LIMIT 1000",
             {from.c_str(), until.c_str()}, r, error))
        return false;
    for (int i = 0; i < PQntuples(r.r); ++i)
        out.groups.push_back({Text(r, i, 0), Text(r, i, 1), Text(r, i, 2), Text(r, i, 3), Long(r, i, 4)});
    return true;
}

bool Queries::Records(const RecordFilter& f, RecordList& out, std::string* error) {
    // One row past f.limit is requested so that ReadRecords can tell the list was cut; rows come
    // newest first, with id breaking ties.
    const std::string limit = std::to_string(f.limit + 1);
    return ReadRecords(connection_,
                       "SELECT record::text FROM benchory_audit"
                       " WHERE time >= $1::date::timestamptz AND time < $2::date::timestamptz"
                       " AND ($3::text IS NULL OR host = $3) AND ($4::text IS NULL OR outcome = $4)"
                       " AND ($5::text IS NULL OR operation = $5)"
                       " AND ($6::text IS NULL OR coalesce(record->'messages'->>-1, '') = $6)"
                       " ORDER BY time DESC, id LIMIT $7::int",
                       {f.from.c_str(), f.until.c_str(), Param(f.host), Param(f.outcome), Param(f.operation),
                        Param(f.message), limit.c_str()},
                       f.limit, out, error);
}

bool Queries::PhoneHistory(const std::string& phone, int limit, RecordList& out, std::string* error) {
    // The phone is matched against every FSN, IMEI and BT column. The second branch of the UNION
    // ALL keeps only hits without a write id, so it shares no record with the first and no record
    // appears twice. The history runs oldest first.
    const std::string l = std::to_string(limit + 1);
    // The writes whose records name the phone, both records of each (the
    // pending one names nothing yet), and the writes on the phone under the
    // FSN those writes left it with (a stations write reads no IMEI).
    return ReadRecords(connection_,
                       "WITH hit AS (SELECT id, write_id, fsn_after FROM benchory_audit"
                       " WHERE imei_after = $1 OR imei_before = $1 OR fsn_after = $1 OR fsn_before = $1"
                       " OR bt_after = $1 OR bt_before = $1),"
                       " serial AS (SELECT DISTINCT fsn_after AS fsn FROM hit WHERE fsn_after IS NOT NULL),"
                       " writes AS (SELECT write_id FROM hit WHERE write_id IS NOT NULL"
                       " UNION SELECT a.write_id FROM benchory_audit a JOIN serial s ON a.fsn_after = s.fsn"
                       " WHERE a.write_id IS NOT NULL)"
                       // Two index look-ups joined by UNION: an OR of the two would scan the table.
                       " SELECT record::text FROM ("
                       " SELECT a.time, a.id, a.record FROM benchory_audit a JOIN writes w ON a.write_id = w.write_id"
                       " UNION ALL SELECT a.time, a.id, a.record FROM benchory_audit a JOIN hit h ON a.id = h.id"
                       " WHERE h.write_id IS NULL) r"
                       " ORDER BY time, id LIMIT $2::int",
                       {phone.c_str(), l.c_str()}, limit, out, error);
}

ConnectionPool::~ConnectionPool() {
    // Only idle connections are closed here; every Lease must end before its pool, since its
    // destructor hands its connection back through the pool.
    for (PGconn* c : idle_) PQfinish(c);
}

ConnectionPool::Lease::~Lease() {
    if (connection_) pool_->Give(connection_);
}

std::unique_ptr<ConnectionPool::Lease> ConnectionPool::Take(std::string* error) {
    {
        std::lock_guard lock(mutex_);
        // The most recently returned connection is reused first, and the lock is released before a
        // new connection is opened so a slow connect does not hold up other requests.
        if (!idle_.empty()) {
            PGconn* c = idle_.back();
            idle_.pop_back();
            return std::make_unique<Lease>(this, c);
        }
    }
    // Read-only for every transaction, UTC, and no statement left running long.
    const char* keywords[] = {"connect_timeout", "application_name", "options", "dbname", nullptr};
    const char* values[] = {"3", "benchory-dashboard",
                            "-c default_transaction_read_only=on -c TimeZone=UTC -c statement_timeout=10000",
                            target_.c_str(), nullptr};
    // The final 1 lets target_ be a full connection string or URI rather than only a database
    // name; the connect timeout is 3 seconds and the statement timeout 10000 milliseconds.
    PGconn* c = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(c) != CONNECTION_OK) {
        // libpq's message names the server and the user, never the password.
        if (error) {
            std::string text = c ? PQerrorMessage(c) : "out of memory";
            while (!text.empty() && text.back() == '\n') text.pop_back();
            *error = "cannot connect to the audit database: " + text;
        }
        PQfinish(c);
        return nullptr;
    }
    return std::make_unique<Lease>(this, c);
}

void ConnectionPool::Give(PGconn* connection) {
    // A connection that broke or was left inside a transaction is closed rather than reused, so no
    // later Take inherits an open or failed transaction.
    if (PQstatus(connection) != CONNECTION_OK || PQtransactionStatus(connection) != PQTRANS_IDLE) {
        PQfinish(connection);
        return;
    }
    std::lock_guard lock(mutex_);
    idle_.push_back(connection);
}

}  // namespace benchory::dashboard
