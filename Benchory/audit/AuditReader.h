// Reading the audit log back: for the command line's "audit" command, the
// dialog's viewer and the tests.
#pragma once

#include "AuditRecord.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace benchory {

struct AuditLogContent {
    bool ok = false;          // false only when the file exists but cannot be read
    std::string error;
    std::vector<AuditRecord> records;  // every complete record, in file order
    std::size_t damagedLines = 0;      // lines that are not a record (torn by a crash)
    bool tornTail = false;             // the file ends in the middle of a line
};

// A missing file is an empty log. A damaged line is counted and skipped; it
// never hides the records around it.
AuditLogContent ReadAuditLog(const std::filesystem::path& log);

}  // namespace benchory
