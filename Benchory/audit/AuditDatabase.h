// The line's audit database (PostgreSQL, through libpq): one table of every
// station's records, keyed by the record's id. Every value goes to the server
// as a query parameter. Credentials come from libpq's usual places (the
// connection string, a service file, ~/.pgpass or PGPASSFILE, the
// environment); no error text this gives holds a password.
#pragma once

#include "AuditQuery.h"
#include "AuditRecord.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;

namespace benchory {

// $BENCHORY_AUDIT_DB: a connection string ("postgresql://..." or
// "service=..."); empty when the records stay local.
std::string AuditDatabaseTarget();

// The group role that stations log in through: it may only add and read.
inline constexpr const char* auditStationRole = "benchory_station";
// The line dashboard's group role: it may only read.
inline constexpr const char* auditDashboardRole = "benchory_dashboard";
inline constexpr int auditSchemaVersion = 2;

class AuditDatabase {
public:
    // Connects with a short time-out; nothing, with the reason, when it cannot.
    static std::unique_ptr<AuditDatabase> Connect(const std::string& target, std::string* error);
    ~AuditDatabase();
    AuditDatabase(const AuditDatabase&) = delete;
    AuditDatabase& operator=(const AuditDatabase&) = delete;

    // Creates (or brings up to date) the table, its indexes and the stations' role.
    bool InitSchema(std::string* error);

    // Stores the records in one statement; a record already there (same id)
    // is left as it is. stored: how many were new.
    bool Insert(const std::vector<AuditRecord>& records, std::size_t* stored, std::string* error);

    // The records that match, oldest first.
    bool Query(const AuditFilter& filter, std::vector<AuditRecord>& out, std::size_t* unreadable, std::string* error);

private:
    explicit AuditDatabase(pg_conn* connection, std::string secret);
    std::string Error(const char* what) const;

    pg_conn* connection_;
    std::string secret_;  // a password met in the target, kept out of messages
};

}  // namespace benchory
