// audit path | show: where the audit log is and what it holds.
#pragma once

#include "AuditQuery.h"

#include <cstddef>
#include <cstdio>
#include <filesystem>

namespace benchory::cli {

int RunAuditPath(bool json, std::FILE* out);

// The last records (all when last is 0), with the count of damaged lines.
int RunAuditShow(bool json, std::size_t last, std::FILE* out, std::FILE* err);

// The records that match the filter: from the line's database when
// BENCHORY_AUDIT_DB is set, else from the local log.
int RunAuditShow(bool json, std::size_t last, const AuditFilter& filter, std::FILE* out, std::FILE* err);

// audit init-db: the table, its indexes and the stations' role.
int RunAuditInitDb(bool json, std::FILE* out, std::FILE* err);

// audit sync: sends the unsent records now and waits for the result.
int RunAuditSync(bool json, std::FILE* out, std::FILE* err);

// audit status: how many local records are not yet in the database.
int RunAuditStatus(bool json, std::FILE* out, std::FILE* err);

// The background sender's own run (audit send): quiet, and only when no
// back-off is running.
int RunAuditSend();

// Starts a background sender for the log, detached from this command, when
// BENCHORY_AUDIT_DB is set and no back-off is running; never waits for it.
void StartAuditSender(const std::filesystem::path& log);

}  // namespace benchory::cli
