// Sending the log's unsent records to the line's database, oldest first:
// each batch is stored (a record already there is left alone) and only then
// listed as sent, so a send cut off at any moment loses and doubles nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace benchory {

struct AuditSendResult {
    bool ok = false;            // every unsent record reached the database
    std::size_t sent = 0;       // records listed as sent by this send
    std::size_t stored = 0;     // of those, the ones the database did not have yet
    std::size_t remaining = 0;  // records still unsent afterwards
    std::string error;          // why not, without any password
};

// Waits for any other sender of this log, then sends. A failure starts the
// back-off of background sends; a success ends it.
AuditSendResult SendAuditBacklog(const std::filesystem::path& log, const std::string& target);

// The dialog's sender: a thread of its own, woken after each record, that
// sends when BENCHORY_AUDIT_DB is set and no back-off is running. Never waits.
void WakeAuditSender(const std::filesystem::path& log);

}  // namespace benchory
