/*
 * Stores audit records in one PostgreSQL table through libpq and reads them back. Connect opens
 * the session with defaults the target can override, sets the session time zone to UTC, and keeps
 * any password found in the target so that Error can blank it out of libpq's messages. InitSchema
 * runs the whole list of schema statements inside one transaction. Insert turns a batch into one
 * multi-row INSERT with sixteen parameters per record and skips ids already stored. Query passes
 * each optional filter as a parameter and turns each row's stored JSON back into a record;
 * ResultGuard frees every PGresult on each return path.
 */
#include "AuditDatabase.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <utility>

namespace benchory {

namespace {

// Short, so that a station never waits long on a database that is away
// (libpq takes no less than 2 s).
constexpr const char* connectTimeoutSeconds = "3";

// Must equal the number of columns listed in InsertText and the number of values Insert builds for
// each record, or the placeholders and parameters fall out of step.
constexpr int columnsPerRecord = 16;

// Frees the result when the scope ends, so early returns free it too; a null result is accepted by
// PQclear.
struct ResultGuard {
    PGresult* result;
    ~ResultGuard() { PQclear(result); }
};

// Replaces every occurrence of the given secret and of $PGPASSWORD with "***"; an empty one is
// skipped. Trailing newlines and spaces, which libpq messages end with, are then trimmed.
std::string Scrub(std::string text, const std::string& secret) {
    for (const std::string& s : {secret, std::string(std::getenv("PGPASSWORD") ? std::getenv("PGPASSWORD") : "")}) {
        if (s.empty()) continue;
        for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at)) text.replace(at, s.size(), "***");
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// A password written into the connection string itself.
std::string SecretOf(const std::string& target) {
    // Stays empty when the target has no password or cannot be parsed.
    std::string secret;
    char* parseError = nullptr;
    // PQconninfoParse accepts both the key=value and the URI forms, so a password is found in
    // either; the option array ends at a null keyword.
    if (PQconninfoOption* options = PQconninfoParse(target.c_str(), &parseError)) {
        for (auto* o = options; o->keyword; ++o)
            if (std::string(o->keyword) == "password" && o->val) secret = o->val;
        PQconninfoFree(options);
    }
    // The parse error text, if one was set, is freed here; the secret never depends on it.
    PQfreemem(parseError);
    return secret;
}

// An absent value becomes a null pointer, which libpq sends as SQL NULL; a present one points into
// the optional's own string, so that string must outlive the call.
const char* Optional(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }

// Numbers the placeholders i*16+c. For count 2 this gives
// "($1::uuid,$2::timestamptz,...,$16::jsonb),($17::uuid,...,$32::jsonb)", and the id, time and
// record columns get their casts.
std::string InsertText(std::size_t count) {
    std::string sql =
        "INSERT INTO benchory_audit (id, time, host, source, road, port, operation, outcome, write_id, "
        "fsn_before, imei_before, bt_before, fsn_after, imei_after, bt_after, record) VALUES ";
    for (std::size_t i = 0; i < count; ++i) {
        sql += i ? ",(" : "(";
        for (int c = 1; c <= columnsPerRecord; ++c) {
            sql += "$" + std::to_string(i * columnsPerRecord + std::size_t(c));
            if (c == 1) sql += "::uuid";
            if (c == 2) sql += "::timestamptz";
            if (c == columnsPerRecord) sql += "::jsonb";
            sql += c < columnsPerRecord ? "," : ")";
        }
    }
    // Because of ON CONFLICT, sending a record again is harmless, and the command's row count
    // covers only the rows that were new.
    return sql + " ON CONFLICT (id) DO NOTHING";
}

// Each statement is whole; run in order, they make a database of any earlier
// version current.
constexpr const char* schemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS benchory_audit_schema (version integer NOT NULL)",
    "CREATE TABLE IF NOT EXISTS benchory_audit ("
    " id uuid PRIMARY KEY,"
    " time timestamptz NOT NULL,"
    " host text NOT NULL,"
    " source text NOT NULL,"
    " road text NOT NULL,"
    " port text NOT NULL,"
    " operation text NOT NULL,"
    " outcome text NOT NULL,"
    " write_id text,"
    " fsn_before text, imei_before text, bt_before text,"
    " fsn_after text, imei_after text, bt_after text,"
    " record jsonb NOT NULL,"
    " received timestamptz NOT NULL DEFAULT now())",
    "CREATE INDEX IF NOT EXISTS benchory_audit_imei_before ON benchory_audit (imei_before)",
    "CREATE INDEX IF NOT EXISTS benchory_audit_imei_after ON benchory_audit (imei_after)",
    "CREATE INDEX IF NOT EXISTS benchory_audit_fsn_before ON benchory_audit (fsn_before)",
    "CREATE INDEX IF NOT EXISTS benchory_audit_fsn_after ON benchory_audit (fsn_after)",
    "CREATE INDEX IF NOT EXISTS benchory_audit_time ON benchory_audit (time)",
    // Version 2: the dashboard's look-ups (a write's outcome, a station's
    // day, a phone by its Bluetooth address, the failed writes of a span).
    "CREATE INDEX IF NOT EXISTS benchory_audit_write_id ON benchory_audit (write_id)",
    "CREATE INDEX IF NOT EXISTS benchory_audit_host_time ON benchory_audit (host, time)",
    "CREATE INDEX IF NOT EXISTS benchory_audit_bt_before ON benchory_audit (bt_before)",
    "CREATE INDEX IF NOT EXISTS benchory_audit_bt_after ON benchory_audit (bt_after)",
    "CREATE INDEX IF NOT EXISTS benchory_audit_failures ON benchory_audit (time)"
    " WHERE outcome IN ('failed', 'lost')",
    "DO $$ BEGIN"
    " IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'benchory_station') THEN"
    " CREATE ROLE benchory_station NOLOGIN; END IF; END $$",
    // History is append-only for the stations.
    "REVOKE ALL ON benchory_audit, benchory_audit_schema FROM benchory_station",
    "GRANT INSERT, SELECT ON benchory_audit TO benchory_station",
    "GRANT SELECT ON benchory_audit_schema TO benchory_station",
    // The line dashboard only reads.
    "DO $$ BEGIN"
    " IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'benchory_dashboard') THEN"
    " CREATE ROLE benchory_dashboard NOLOGIN; END IF; END $$",
    "REVOKE ALL ON benchory_audit, benchory_audit_schema FROM benchory_dashboard",
    "GRANT SELECT ON benchory_audit, benchory_audit_schema TO benchory_dashboard",
    "DELETE FROM benchory_audit_schema",
    "INSERT INTO benchory_audit_schema (version) VALUES (2)",
};

}  // namespace

// An unset variable gives an empty string, which Connect turns down with a message naming the
// variable.
std::string AuditDatabaseTarget() {
    const char* target = std::getenv("BENCHORY_AUDIT_DB");
    return target ? target : "";
}

// Takes ownership of the connection; the destructor closes it.
AuditDatabase::AuditDatabase(pg_conn* connection, std::string secret)
    : connection_(connection), secret_(std::move(secret)) {}

// PQfinish also frees a connection that never came up.
AuditDatabase::~AuditDatabase() { PQfinish(connection_); }

// The message libpq gives last is used, so call this right after the failing call and before any
// other libpq call on the connection.
std::string AuditDatabase::Error(const char* what) const {
    return std::string(what) + ": " + Scrub(PQerrorMessage(connection_), secret_);
}

std::unique_ptr<AuditDatabase> AuditDatabase::Connect(const std::string& target, std::string* error) {
    if (target.empty()) {
        if (error) *error = "no audit database is set (BENCHORY_AUDIT_DB)";
        return nullptr;
    }
    // The target's own settings win over the defaults before it.
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {connectTimeoutSeconds, "benchory", target.c_str(), nullptr};
    // With expand_dbname set to 1, the target passed as dbname is read as a whole connection
    // string, and its settings replace the timeout and application name given before it.
    PGconn* connection = PQconnectdbParams(keywords, values, 1);
    // The object is made before any check so that each failure path closes the connection through
    // its destructor and can use Error to build the message.
    std::unique_ptr<AuditDatabase> db(new AuditDatabase(connection, SecretOf(target)));
    if (!connection) {
        if (error) *error = "cannot connect to the audit database: out of memory";
        return nullptr;
    }
    // A refused login or an unreachable host ends here, and the libpq message has the password
    // scrubbed out.
    if (PQstatus(connection) != CONNECTION_OK) {
        if (error) *error = db->Error("cannot connect to the audit database");
        return nullptr;
    }
    // Times given without a zone are UTC, as the records' own.
    ResultGuard r{PQexec(connection, "SET TimeZone = 'UTC'")};
    // Without this setting, times stored or compared with no zone would follow the server's zone.
    if (PQresultStatus(r.result) != PGRES_COMMAND_OK) {
        if (error) *error = db->Error("cannot use the audit database");
        return nullptr;
    }
    return db;
}

// Every statement is written to be repeatable, so running this again ends in the same schema with
// exactly one version row of 2.
bool AuditDatabase::InitSchema(std::string* error) {
    ResultGuard begin{PQexec(connection_, "BEGIN")};
    // The first statement that fails stops the loop. Its error is read before ROLLBACK, because
    // ROLLBACK would replace the message that PQerrorMessage returns.
    for (const char* statement : schemaStatements) {
        ResultGuard r{PQexec(connection_, statement)};
        if (PQresultStatus(r.result) != PGRES_COMMAND_OK) {
            if (error) *error = Error("cannot create the audit table");
            ResultGuard rollback{PQexec(connection_, "ROLLBACK")};
            return false;
        }
    }
    // A failed COMMIT leaves none of the changes in place.
    ResultGuard commit{PQexec(connection_, "COMMIT")};
    if (PQresultStatus(commit.result) != PGRES_COMMAND_OK) {
        if (error) *error = Error("cannot create the audit table");
        return false;
    }
    return true;
}

// stored is zeroed first so that a failure reports 0. An empty batch sends nothing, since an
// INSERT with no VALUES rows is not valid SQL.
bool AuditDatabase::Insert(const std::vector<AuditRecord>& records, std::size_t* stored, std::string* error) {
    if (stored) *stored = 0;
    if (records.empty()) return true;
    std::vector<std::string> texts;
    std::vector<std::optional<std::string>> values;
    values.reserve(records.size() * columnsPerRecord);
    for (const auto& r : records) {
        // Each record adds exactly columnsPerRecord values, in the column order of InsertText. An
        // empty writeId becomes NULL rather than an empty string.
        const AuditKeys k = AuditKeysOf(r);
        auto text = [](const std::string& s) { return std::optional<std::string>(AuditColumnText(s)); };
        values.insert(values.end(),
                      {r.id, r.time, text(r.host), text(r.source), text(r.road), text(r.port), text(r.operation),
                       std::string(AuditOutcomeText(r.outcome)),
                       r.writeId.empty() ? std::nullopt : text(r.writeId), k.fsnBefore, k.imeiBefore, k.btBefore,
                       k.fsnAfter, k.imeiAfter, k.btAfter, AuditRecordToJson(r)});
    }
    // These pointers point into the strings in values, so values must not change until
    // PQexecParams has returned.
    std::vector<const char*> params;
    params.reserve(values.size());
    for (const auto& v : values) params.push_back(Optional(v));
    const std::string sql = InsertText(records.size());
    // No parameter types are given; the server takes them from the casts and the columns, and
    // every value is sent as text.
    ResultGuard r{PQexecParams(connection_, sql.c_str(), int(params.size()), nullptr, params.data(), nullptr, nullptr, 0)};
    if (PQresultStatus(r.result) != PGRES_COMMAND_OK) {
        if (error) *error = Error("cannot store audit records");
        return false;
    }
    // PQcmdTuples gives the inserted-row count as text, and rows skipped by ON CONFLICT are not
    // counted: 3 records, one already stored, give "2".
    if (stored) *stored = std::size_t(std::strtoul(PQcmdTuples(r.result), nullptr, 10));
    return true;
}

// A NULL parameter turns its condition off. since is inclusive and until is exclusive. Ordering by
// id as well keeps records with the same time in a fixed order.
bool AuditDatabase::Query(const AuditFilter& filter, std::vector<AuditRecord>& out, std::size_t* unreadable,
                          std::string* error) {
    const char* sql =
        "SELECT record::text FROM benchory_audit"
        " WHERE ($1::text IS NULL OR imei_before = $1 OR imei_after = $1)"
        " AND ($2::text IS NULL OR fsn_before = $2 OR fsn_after = $2)"
        " AND ($3::text IS NULL OR host = $3)"
        " AND ($4::timestamptz IS NULL OR time >= $4::timestamptz)"
        " AND ($5::timestamptz IS NULL OR time < $5::timestamptz)"
        " AND ($6::text IS NULL OR outcome = $6)"
        " ORDER BY time, id";
    // The order must match $1 to $6 in the SQL above.
    const char* params[] = {Optional(filter.imei),  Optional(filter.fsn),   Optional(filter.host),
                            Optional(filter.since), Optional(filter.until), Optional(filter.outcome)};
    ResultGuard r{PQexecParams(connection_, sql, 6, nullptr, params, nullptr, nullptr, 0)};
    // On failure, out and unreadable are left untouched. On success, rows are added to whatever
    // out already holds.
    if (PQresultStatus(r.result) != PGRES_TUPLES_OK) {
        if (error) *error = Error("cannot read the audit database");
        return false;
    }
    if (unreadable) *unreadable = 0;
    const int rows = PQntuples(r.result);
    for (int i = 0; i < rows; ++i) {
        // A row whose JSON AuditRecordFromJson rejects is counted in unreadable and left out of
        // out.
        if (auto record = AuditRecordFromJson(PQgetvalue(r.result, i, 0)))
            out.push_back(std::move(*record));
        else if (unreadable)
            ++*unreadable;
    }
    return true;
}

}  // namespace benchory
