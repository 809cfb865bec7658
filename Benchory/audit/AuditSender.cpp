/*
 * Sends the log's unsent records to the database in batches, and runs one background thread that
 * does the same when woken. SendAuditBacklog holds the per-log lock, reads the backlog, connects,
 * then stores each batch before listing its ids as sent. A connect or insert failure starts the
 * back-off, and a full send ends it. WakeAuditSender hands the thread the latest log and target,
 * and the thread checks the back-off before each send.
 */
#include "AuditSender.h"

#include "AuditDatabase.h"
#include "AuditOutbox.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace benchory {

namespace {

// Large enough that a backlog goes in few round trips, small enough for the
// server's limit of parameters in one statement.
constexpr std::size_t batchSize = 500;

// Lives as long as the process: a send cut short by the exit is one that the
// next send makes again, and joining at exit would outlive libpq's own
// clean-up.
class BackgroundSender {
public:
    void Wake(const std::filesystem::path& log, const std::string& target) {
        std::lock_guard lock(mutex_);
        log_ = log;
        target_ = target;
        due_ = true;
        // The thread starts on the first wake only.
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        wake_.notify_all();
    }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        while (true) {
            // Wakes during a send merge into one due_, so at most one more send follows.
            wake_.wait(lock, [this] { return due_; });
            due_ = false;
            const auto log = log_;
            const auto target = target_;
            // The lock is released for the send so Wake never blocks on it.
            lock.unlock();
            if (AuditSendDue(log)) SendAuditBacklog(log, target);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::filesystem::path log_;
    std::string target_;
    bool due_ = false;
    std::thread thread_;
};

}  // namespace

AuditSendResult SendAuditBacklog(const std::filesystem::path& log, const std::string& target) {
    AuditSendResult result;
    AuditSendLock lock(log);
    auto backlog = ReadAuditBacklog(log);
    if (!backlog.ok) {
        result.error = backlog.error;
        return result;
    }
    result.remaining = backlog.unsent.size();
    // With nothing unsent the result is ok, with no connection made and the back-off untouched.
    if (backlog.unsent.empty()) {
        result.ok = true;
        return result;
    }
    auto db = AuditDatabase::Connect(target, &result.error);
    if (!db) {
        NoteAuditSendFailed(log);
        return result;
    }
    for (std::size_t first = 0; first < backlog.unsent.size(); first += batchSize) {
        const std::size_t end = std::min(first + batchSize, backlog.unsent.size());
        const std::vector<AuditRecord> batch(backlog.unsent.begin() + long(first), backlog.unsent.begin() + long(end));
        std::size_t stored = 0;
        // Batches already listed as sent stay listed when a later one fails.
        if (!db->Insert(batch, &stored, &result.error)) {
            NoteAuditSendFailed(log);
            return result;
        }
        std::vector<std::string> ids;
        ids.reserve(batch.size());
        for (const auto& r : batch) ids.push_back(r.id);
        // No back-off here: this batch is stored but unlisted, so the next send stores it again as
        // a no-op.
        if (!MarkAuditSent(log, ids, &result.error)) return result;
        result.sent += batch.size();
        result.stored += stored;
        result.remaining -= batch.size();
    }
    NoteAuditSendWorked(log);
    result.ok = true;
    return result;
}

void WakeAuditSender(const std::filesystem::path& log) {
    const std::string target = AuditDatabaseTarget();
    // With an empty target nothing is woken and no thread is started.
    if (target.empty()) return;
    static auto* sender = new BackgroundSender();
    sender->Wake(log, target);
}

}  // namespace benchory
