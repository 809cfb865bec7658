#include "AuditCommand.h"

#include "AuditJson.h"
#include "AuditLog.h"
#include "AuditReader.h"
#include "ExitCode.h"
#include "Result.h"

namespace benchory::cli {

namespace {

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A path is bytes: one that is not UTF-8 goes out exactly, as hex.
Json PathJson(const std::filesystem::path& path) { return AuditFieldJson(path.native()); }

}  // namespace

int RunAuditPath(bool json, std::FILE* out) {
    const auto path = AuditLogPath();
    if (json) {
        Json j = Json::object();
        j["command"] = "audit path";
        j["outcome"] = "ok";
        j["exitCode"] = 0;
        j["path"] = PathJson(path);
        std::fprintf(out, "%s\n", Dump(j).c_str());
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
                      {"path", PathJson(path)}, {"error", content.error}};
            std::fprintf(out, "%s\n", Dump(j).c_str());
        }
        std::fprintf(err, "benchory-cli audit show: %s\n", TerminalText(content.error).c_str());
        return int(ExitCode::failed);
    }
    // One entry per write: its outcome, or its pending record when no outcome
    // followed (the write may or may not have reached the phone).
    const auto& writes = content.writes;
    const std::size_t first = last > 0 && writes.size() > last ? writes.size() - last : 0;
    if (json) {
        Json records = Json::array();
        for (std::size_t i = first; i < writes.size(); ++i) {
            Json r = Json::parse(AuditRecordToJson(writes[i].record), nullptr, false);
            if (!writes[i].startTime.empty()) r["started"] = writes[i].startTime;
            r["finished"] = writes[i].finished;
            records.push_back(r);
        }
        Json j = Json::object();
        j["command"] = "audit show";
        j["outcome"] = "ok";
        j["exitCode"] = 0;
        j["path"] = PathJson(path);
        j["records"] = records;
        j["damagedLines"] = content.damagedLines;
        j["tornTail"] = content.tornTail;
        std::fprintf(out, "%s\n", Dump(j).c_str());
    } else {
        for (std::size_t i = first; i < writes.size(); ++i) {
            const auto& r = writes[i].record;
            std::string written;
            for (const auto& [key, value] : r.written) {
                const std::string shown = IsUtf8Text(value) ? value : "hex:" + HexBytes(value);
                written += (written.empty() ? "" : " ") + key + "=" + shown;
            }
            const std::string outcome =
                writes[i].finished ? std::string(AuditOutcomeText(r.outcome)) : "unfinished (no outcome recorded)";
            const std::string line = r.time + " " + outcome + " " + r.road + (r.port.empty() ? "" : " ") + r.port + " " +
                                     r.operation + ": " + written;
            std::fprintf(out, "%s\n", TerminalText(line).c_str());
        }
        if (content.damagedLines > 0)
            std::fprintf(err, "benchory-cli audit show: %zu damaged line(s) in %s were skipped\n", content.damagedLines,
                         TerminalText(path.string()).c_str());
    }
    return 0;
}

}  // namespace benchory::cli
