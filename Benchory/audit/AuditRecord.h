// One write to a phone as the audit log keeps it: when, where, what the phone
// held before and after, what was written and how it ended. A record is one
// line of JSON in the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace benchory {

// What is known of the phone's identity at one moment; unknown fields stay empty.
struct AuditIdentity {
    std::optional<std::string> fsn;
    std::optional<std::string> imei;
    std::optional<std::string> btAddress;
    // Station name and "Done" or "To do", in table order; empty when not read.
    std::vector<std::pair<std::string, std::string>> stations;

    bool operator==(const AuditIdentity&) const = default;
};

enum class AuditOutcome {
    ok,      // the phone took the write
    failed,  // the phone, or the link to it, reported a failure
    lost,    // the phone went away while it was being written
};

std::string_view AuditOutcomeText(AuditOutcome outcome);
std::optional<AuditOutcome> AuditOutcomeFromText(std::string_view text);

struct AuditRecord {
    std::string time;       // UTC, "2024-05-01T12:34:56.789Z"; filled in when empty
    std::string host;       // the PC; filled in when empty
    std::string source;     // the front end: "benchory" or "benchory-cli"
    std::string road;       // "diagnostic" or "remote"
    std::string port;       // the diagnostic COM name, empty on the remote road
    std::string operation;  // "identity set", "stations set", "restore", ...
    // What was asked to be written, field by field, in the order it was sent.
    std::vector<std::pair<std::string, std::string>> written;
    AuditIdentity before;
    AuditIdentity after;
    AuditOutcome outcome = AuditOutcome::failed;
    std::vector<std::string> messages;  // what the operation told the operator

    bool operator==(const AuditRecord&) const = default;
};

// The record as one line of JSON, without the line end. Bytes that are not
// UTF-8 are replaced, so any text from the phone can be stored.
std::string AuditRecordToJson(const AuditRecord& record);

// A line of the log back into a record; nothing for text that is not a
// complete record.
std::optional<AuditRecord> AuditRecordFromJson(std::string_view line);

// The current time in the record's format.
std::string AuditTimeNow();

}  // namespace benchory
