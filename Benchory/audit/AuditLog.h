// The audit log: an append-only JSON Lines file holding one record per write
// to a phone, from the dialog and from the command line alike.
#pragma once

#include "AuditRecord.h"

#include <filesystem>
#include <string>

namespace benchory {

// $BENCHORY_AUDIT_LOG when set and not empty; else
// ${XDG_STATE_HOME:-~/.local/state}/benchory/audit.jsonl (a relative
// XDG_STATE_HOME is ignored). Empty when no home folder can be found.
std::filesystem::path AuditLogPath();

// The same rule from given values (null for an unset variable).
std::filesystem::path AuditLogPathFrom(const char* auditLog, const char* xdgStateHome, const char* home);

// Appends the record as one line with a single write and flushes it to disk.
// Earlier records are never touched; a torn last line left by a crash is
// closed off first so it cannot swallow this record. False, with the reason
// in error, when the record could not be stored: the caller must say so.
bool AppendAudit(const AuditRecord& record, std::string* error = nullptr);
bool AppendAudit(const std::filesystem::path& log, const AuditRecord& record, std::string* error = nullptr);

// A fresh random id (UUID form) that pairs a write's pending record with its
// outcome.
std::string NewAuditWriteId();

// True when a record could be appended now (the folder and the file are
// created if missing): lets a front end refuse a write it could not record.
bool CheckAuditLogWritable(std::string* error = nullptr);
bool CheckAuditLogWritable(const std::filesystem::path& log, std::string* error = nullptr);

}  // namespace benchory
