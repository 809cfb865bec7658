// What a search of the audit records asks for, and the fields of a record it
// looks at: the same for the local log and for the database's columns.
#pragma once

#include "AuditRecord.h"

#include <optional>
#include <string>

namespace benchory {

struct AuditFilter {
    std::optional<std::string> imei, fsn, host;
    std::optional<std::string> since;  // time >= since
    std::optional<std::string> until;  // time < until
    std::optional<std::string> outcome;
};

// A record's searchable fields as text: a value that is not plain text (an
// erased FSN, a NUL byte) is "hex:" and its bytes. The identity "before" is
// what was read before the write, or what the dialog last read.
struct AuditKeys {
    std::optional<std::string> fsnBefore, imeiBefore, btBefore;
    std::optional<std::string> fsnAfter, imeiAfter, btAfter;
};

AuditKeys AuditKeysOf(const AuditRecord& record);

// The form a field takes in a column.
std::string AuditColumnText(const std::string& bytes);

bool AuditMatches(const AuditRecord& record, const AuditFilter& filter);

}  // namespace benchory
