#include "AuditCommand.h"

#include "AuditLog.h"
#include "AuditReader.h"
#include "ExitCode.h"
#include "Result.h"

namespace benchory::cli {

int RunAuditPath(bool json, std::FILE* out) {
    const auto path = AuditLogPath();
    if (json) {
        Json j = Json::object();
        j["command"] = "audit path";
        j["outcome"] = "ok";
        j["exitCode"] = 0;
        j["path"] = path.string();
        std::fprintf(out, "%s\n", j.dump().c_str());
    } else {
        std::fprintf(out, "%s\n", path.string().c_str());
    }
    return 0;
}

int RunAuditShow(bool json, std::size_t last, std::FILE* out, std::FILE* err) {
    const auto path = AuditLogPath();
    const auto content = ReadAuditLog(path);
    if (!content.ok) {
        if (json) {
            Json j = {{"command", "audit show"}, {"outcome", "failed"}, {"exitCode", int(ExitCode::failed)},
                      {"path", path.string()}, {"error", content.error}};
            std::fprintf(out, "%s\n", j.dump().c_str());
        }
        std::fprintf(err, "benchory-cli audit show: %s\n", content.error.c_str());
        return int(ExitCode::failed);
    }
    const std::size_t first = last > 0 && content.records.size() > last ? content.records.size() - last : 0;
    if (json) {
        Json records = Json::array();
        for (std::size_t i = first; i < content.records.size(); ++i)
            records.push_back(Json::parse(AuditRecordToJson(content.records[i]), nullptr, false));
        Json j = Json::object();
        j["command"] = "audit show";
        j["outcome"] = "ok";
        j["exitCode"] = 0;
        j["path"] = path.string();
        j["records"] = records;
        j["damagedLines"] = content.damagedLines;
        j["tornTail"] = content.tornTail;
        std::fprintf(out, "%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    } else {
        for (std::size_t i = first; i < content.records.size(); ++i) {
            const auto& r = content.records[i];
            std::string written;
            for (const auto& [key, value] : r.written) written += (written.empty() ? "" : " ") + key + "=" + value;
            std::fprintf(out, "%s %s %s%s%s %s: %s\n", r.time.c_str(), std::string(AuditOutcomeText(r.outcome)).c_str(),
                         r.road.c_str(), r.port.empty() ? "" : " ", r.port.c_str(), r.operation.c_str(), written.c_str());
        }
        if (content.damagedLines > 0)
            std::fprintf(err, "benchory-cli audit show: %zu damaged line(s) in %s were skipped\n", content.damagedLines,
                         path.string().c_str());
    }
    return 0;
}

}  // namespace benchory::cli
