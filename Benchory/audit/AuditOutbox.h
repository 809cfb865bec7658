// The audit log is the outbox of the database: a record is appended to the
// log first, sent later, and then its id is added to the log's sent-list (a
// file beside the log, "<log>.sent"), which is only ever appended to and
// flushed. A sender killed between storing a record and listing it leaves
// it unsent, and the next send stores it again as a no-op, so nothing is
// lost and nothing doubled.
#pragma once

#include "AuditRecord.h"

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace benchory {

std::filesystem::path AuditSentPath(const std::filesystem::path& log);

// The ids listed as sent; a line torn by a crash is not an id.
std::set<std::string> ReadAuditSentIds(const std::filesystem::path& log);

// Lists the ids as sent, with one write, flushed to disk.
bool MarkAuditSent(const std::filesystem::path& log, const std::vector<std::string>& ids, std::string* error = nullptr);

struct AuditBacklog {
    bool ok = false;
    std::string error;
    std::vector<AuditRecord> unsent;  // in log order
    std::size_t withoutId = 0;        // records of old logs: they stay local
};

AuditBacklog ReadAuditBacklog(const std::filesystem::path& log);

// After a failed send, background sends wait a while (doubling up to five
// minutes) instead of trying on every write; a send that works ends the wait.
bool AuditSendDue(const std::filesystem::path& log);
void NoteAuditSendFailed(const std::filesystem::path& log);
void NoteAuditSendWorked(const std::filesystem::path& log);

// One sender at a time for a log ("<log>.sending", locked while held).
class AuditSendLock {
public:
    explicit AuditSendLock(const std::filesystem::path& log);
    ~AuditSendLock();
    AuditSendLock(const AuditSendLock&) = delete;
    AuditSendLock& operator=(const AuditSendLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace benchory
