/*
 * Reads the log line by line into records, counting lines that do not parse instead of stopping at
 * them. It then pairs each pending record with its outcome by writeId.
 */
#include "AuditReader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

namespace benchory {

std::vector<AuditWrite> PairAuditRecords(const std::vector<AuditRecord>& records) {
    std::vector<AuditWrite> writes;
    // Holds only pending writes whose outcome has not been seen yet.
    std::map<std::string, std::size_t> open;  // writeId -> its pending write
    for (const auto& r : records) {
        if (r.outcome == AuditOutcome::pending) {
            AuditWrite w;
            w.record = r;
            w.startTime = r.time;
            w.finished = false;
            // A pending record without a writeId can never be matched and stays unfinished; a
            // repeated writeId points at the latest pending.
            if (!r.writeId.empty()) open[r.writeId] = writes.size();
            writes.push_back(std::move(w));
            continue;
        }
        auto it = r.writeId.empty() ? open.end() : open.find(r.writeId);
        // An outcome with no open pending record, such as one from an old log, stands alone as a
        // finished write with an empty startTime.
        if (it == open.end()) {
            AuditWrite w;
            w.record = r;
            writes.push_back(std::move(w));
            continue;
        }
        AuditWrite& w = writes[it->second];
        // The outcome replaces the pending record in place, so the write keeps the position where
        // it began. Erasing the entry makes a second outcome with the same writeId stand alone.
        w.record = r;
        w.finished = true;
        open.erase(it);
    }
    return writes;
}

AuditLogContent ReadAuditLog(const std::filesystem::path& log) {
    AuditLogContent content;
    std::ifstream in(log, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // Only a file that is surely absent counts as an empty log; any other open failure reports
        // errno.
        if (!std::filesystem::exists(log, ec) && !ec) {
            content.ok = true;
            return content;
        }
        content.error = "cannot read the audit log " + log.string() + ": " + std::strerror(errno);
        return content;
    }
    std::string line;
    while (std::getline(in, line)) {
        // getline sets eof only when the last line had no newline, which marks a tail cut off
        // mid-line.
        const bool complete = !in.eof();
        if (line.empty()) continue;
        if (auto record = AuditRecordFromJson(line)) {
            content.records.push_back(std::move(*record));
            continue;
        }
        ++content.damagedLines;
        // A cut-off tail that still parses is kept as a record and does not set tornTail.
        if (!complete) content.tornTail = true;
    }
    // bad() tells a read error apart from the normal end of the file.
    if (in.bad()) {
        content.error = "cannot read the audit log " + log.string();
        return content;
    }
    content.writes = PairAuditRecords(content.records);
    content.ok = true;
    return content;
}

}  // namespace benchory
