// One write to a phone as the audit log keeps it: when, where, what was
// written, what is known of the phone, and how it ended. A record is one line
// of JSON in the log. A write leaves two records: a pending one appended
// before anything is sent, and its outcome after; both carry the same writeId.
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

// The phone's values as a front end last read them from this phone, and when.
struct AuditReading {
    std::string time;
    AuditIdentity identity;

    bool operator==(const AuditReading&) const = default;
};

enum class AuditOutcome {
    ok,      // the phone took the write
    failed,  // the phone, or the link to it, reported a failure
    lost,    // the phone went away while it was being written
    pending, // about to be written; the outcome follows in a record of its own
};

std::string_view AuditOutcomeText(AuditOutcome outcome);
std::optional<AuditOutcome> AuditOutcomeFromText(std::string_view text);

struct AuditRecord {
    // Unique to this record (UUID form), given when it is appended to the log:
    // the database keys on it, so a record sent twice is stored once. Empty
    // in records of old logs.
    std::string id;
    std::string time;       // UTC, "2024-05-01T12:34:56.789Z"; filled in when empty
    std::string host;       // the PC; filled in when empty
    std::string source;     // the front end: "benchory" or "benchory-cli"
    std::string road;       // "diagnostic" or "remote"
    std::string port;       // the diagnostic COM name, empty on the remote road
    std::string operation;  // "identity set", "stations set", "restore", ...
    // Pairs a pending record with its outcome; empty in records of old logs.
    std::string writeId;
    // What was asked to be written, field by field, in the order it was sent.
    std::vector<std::pair<std::string, std::string>> written;
    // What the phone was read to hold just before and after; an identity with
    // nothing known is left out of the line (nothing was read).
    AuditIdentity before;
    AuditIdentity after;
    // The dialog states what it last read from this phone (null: nothing);
    // the command line reads before and after instead and leaves it out.
    bool reportsLastRead = false;
    std::optional<AuditReading> lastRead;
    AuditOutcome outcome = AuditOutcome::failed;
    std::vector<std::string> messages;  // what the operation told the operator

    bool operator==(const AuditRecord&) const = default;
};

// The record as one line of JSON, without the line end. A field value that
// is not UTF-8 text (an erased FSN is 64 bytes 0xFF) is kept exactly, as
// AuditFieldJson (AuditJson.h) gives it.
std::string AuditRecordToJson(const AuditRecord& record);

// A line of the log back into a record; nothing for text that is not a
// complete record.
std::optional<AuditRecord> AuditRecordFromJson(std::string_view line);

// True when the bytes are valid UTF-8.
bool IsUtf8Text(std::string_view bytes);

// True for an erased field: not empty and every byte 0xFF.
bool IsErasedField(std::string_view bytes);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string HexBytes(std::string_view bytes);

// The current time in the record's format.
std::string AuditTimeNow();

}  // namespace benchory
