// Reading the audit log back: for the command line's "audit" command, the
// dialog's viewer and the tests.
#pragma once

#include "AuditRecord.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace benchory {

// One write as the log tells it: its pending record and its outcome paired
// by writeId. A record of an old log (no writeId) is a finished write alone.
struct AuditWrite {
    AuditRecord record;      // the outcome; the pending record when none followed
    std::string startTime;   // when the pending record was written; empty when none
    bool finished = true;    // false: no outcome was recorded (the program ended, or
                             // the log could not be written, during the write)
};

struct AuditLogContent {
    bool ok = false;          // false only when the file exists but cannot be read
    std::string error;
    std::vector<AuditRecord> records;  // every complete record, in file order
    std::size_t damagedLines = 0;      // lines that are not a record (torn by a crash)
    bool tornTail = false;             // the file ends in the middle of a line
    std::vector<AuditWrite> writes;    // the records paired, in the order the writes began
};

// Pairs pending records with their outcomes.
std::vector<AuditWrite> PairAuditRecords(const std::vector<AuditRecord>& records);

// A missing file is an empty log. A damaged line is counted and skipped; it
// never hides the records around it.
AuditLogContent ReadAuditLog(const std::filesystem::path& log);

}  // namespace benchory
