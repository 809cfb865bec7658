// What the dashboard's pages show, as plain values read from the audit
// database: the queries fill them, the renderers turn them into HTML, SVG
// and JSON.
#pragma once

#include "AuditRecord.h"

#include <map>
#include <string>
#include <vector>

namespace benchory::dashboard {

// Writes of one station in a span of time. A write is a pending record and
// its outcome; a pending record left without one for a while counts as lost.
struct WriteCounts {
    long phones = 0;  // distinct phones (FSN, else IMEI, else BT address)
    long ok = 0;
    long failed = 0;
    long lost = 0;
};

struct StationNow {
    std::string host;
    WriteCounts lastHour;
    WriteCounts today;
    std::string lastRecord;  // UTC, ISO 8601
    long silentSeconds = 0;  // since the last record
};

struct LineNow {
    std::string now;  // the database's time, UTC
    long silentLimitSeconds = 0;
    std::vector<StationNow> stations;
};

// Phones served per hour and station, from `from` on, `hours` buckets.
struct Throughput {
    std::string from;  // YYYY-MM-DD
    int hours = 24;
    std::map<std::string, std::vector<long>> perStation;  // host -> one count per hour
};

// Failed and lost writes grouped by what happened and where.
struct FailureGroup {
    std::string host;
    std::string operation;
    std::string outcome;
    std::string message;  // the last message the operation showed
    long count = 0;
};

struct Failures {
    std::string from, until;  // YYYY-MM-DD, until excluded
    std::vector<FailureGroup> groups;
};

// A span of records the pages list (a failure's records, a phone's history).
struct RecordList {
    std::vector<AuditRecord> records;
    long unreadable = 0;  // rows whose record could not be read back
    bool truncated = false;
};

}  // namespace benchory::dashboard
