#include "AuditReader.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace benchory {

AuditLogContent ReadAuditLog(const std::filesystem::path& log) {
    AuditLogContent content;
    std::ifstream in(log, std::ios::binary);
    if (!in) {
        std::error_code ec;
        if (!std::filesystem::exists(log, ec) && !ec) {
            content.ok = true;
            return content;
        }
        content.error = "cannot read the audit log " + log.string() + ": " + std::strerror(errno);
        return content;
    }
    std::string line;
    while (std::getline(in, line)) {
        const bool complete = !in.eof();
        if (line.empty()) continue;
        if (auto record = AuditRecordFromJson(line)) {
            content.records.push_back(std::move(*record));
            continue;
        }
        ++content.damagedLines;
        if (!complete) content.tornTail = true;
    }
    if (in.bad()) {
        content.error = "cannot read the audit log " + log.string();
        return content;
    }
    content.ok = true;
    return content;
}

}  // namespace benchory
