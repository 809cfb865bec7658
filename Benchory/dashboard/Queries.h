// Every SQL statement the dashboard runs, over one libpq connection that may
// only read. All values travel as query parameters.
#pragma once

#include "DashboardData.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;

namespace benchory::dashboard {

// Filters of the record list; an empty optional matches everything.
struct RecordFilter {
    std::optional<std::string> host, outcome, operation, message;
    std::string from, until;  // YYYY-MM-DD, until excluded
    int limit = 200;
};

class Queries {
public:
    explicit Queries(pg_conn* connection) : connection_(connection) {}

    bool Line(long silentLimitSeconds, LineNow& out, std::string* error);
    // From 00:00 UTC of day, 24 or 168 hours.
    bool PhonesPerHour(const std::string& day, int hours, Throughput& out, std::string* error);
    bool FailureGroups(const std::string& from, const std::string& until, Failures& out, std::string* error);
    bool Records(const RecordFilter& filter, RecordList& out, std::string* error);
    // Every write on the phone, found by its IMEI, FSN or BT address (before
    // or after) and by the FSN it was left with; both records of each, oldest first.
    bool PhoneHistory(const std::string& phone, int limit, RecordList& out, std::string* error);
    // Today's date in UTC, as the database sees it.
    bool Today(std::string& day, std::string* error);

private:
    pg_conn* connection_;
};

// Read-only connections shared by the server's threads: one is lent to a
// request and given back after it; a broken one is dropped.
class ConnectionPool {
public:
    explicit ConnectionPool(std::string target) : target_(std::move(target)) {}
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    class Lease {
    public:
        Lease(ConnectionPool* pool, pg_conn* connection) : pool_(pool), connection_(connection) {}
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        explicit operator bool() const { return connection_ != nullptr; }
        Queries queries() const { return Queries(connection_); }

    private:
        ConnectionPool* pool_;
        pg_conn* connection_;
    };

    // A connection, or none with the reason (no password ever in it).
    std::unique_ptr<Lease> Take(std::string* error);

private:
    void Give(pg_conn* connection);

    std::string target_;
    std::mutex mutex_;
    std::vector<pg_conn*> idle_;
};

}  // namespace benchory::dashboard
