#include "AuditCommand.h"

#include "AuditDatabase.h"
#include "AuditJson.h"
#include "AuditLog.h"
#include "AuditOutbox.h"
#include "AuditReader.h"
#include "AuditSender.h"
#include "ExitCode.h"
#include "Result.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace benchory::cli {

namespace {

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A path is bytes: one that is not UTF-8 goes out exactly, as hex.
Json PathJson(const std::filesystem::path& path) { return AuditFieldJson(path.native()); }

Json WriteJson(const AuditWrite& w) {
    Json r = Json::parse(AuditRecordToJson(w.record), nullptr, false);
    if (!w.startTime.empty()) r["started"] = w.startTime;
    r["finished"] = w.finished;
    return r;
}

std::string WriteLine(const AuditWrite& w, bool withHost) {
    const auto& r = w.record;
    std::string written;
    for (const auto& [key, value] : r.written) {
        const std::string shown = IsUtf8Text(value) ? value : "hex:" + HexBytes(value);
        written += (written.empty() ? "" : " ") + key + "=" + shown;
    }
    const std::string outcome = w.finished ? std::string(AuditOutcomeText(r.outcome)) : "unfinished (no outcome recorded)";
    return r.time + " " + (withHost ? r.host + " " : "") + outcome + " " + r.road + (r.port.empty() ? "" : " ") +
           r.port + " " + r.operation + ": " + written;
}

int Failed(bool json, const char* command, ExitCode code, const std::string& error, std::FILE* out, std::FILE* err) {
    if (json) {
        Json j = {{"command", command}, {"outcome", OutcomeName(code)}, {"exitCode", int(code)}, {"error", error}};
        std::fprintf(out, "%s\n", Dump(j).c_str());
    }
    std::fprintf(err, "benchory-cli %s: %s\n", command, TerminalText(error).c_str());
    return int(code);
}

constexpr const char* noDatabase = "BENCHORY_AUDIT_DB is not set: no audit database to use";

// The whole line's history: one JSON object per write with --json.
int ShowFromDatabase(bool json, std::size_t last, const AuditFilter& filter, const std::string& target,
                     std::FILE* out, std::FILE* err) {
    std::string error;
    auto db = AuditDatabase::Connect(target, &error);
    std::vector<AuditRecord> records;
    std::size_t unreadable = 0;
    if (!db || !db->Query(filter, records, &unreadable, &error))
        return Failed(json, "audit show", ExitCode::failed, error, out, err);
    const auto writes = PairAuditRecords(records);
    const std::size_t first = last > 0 && writes.size() > last ? writes.size() - last : 0;
    for (std::size_t i = first; i < writes.size(); ++i) {
        if (json)
            std::fprintf(out, "%s\n", Dump(WriteJson(writes[i])).c_str());
        else
            std::fprintf(out, "%s\n", TerminalText(WriteLine(writes[i], true)).c_str());
    }
    if (unreadable > 0) std::fprintf(err, "benchory-cli audit show: %zu record(s) in the database could not be read\n", unreadable);
    return 0;
}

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
    return RunAuditShow(json, last, AuditFilter{}, out, err);
}

int RunAuditShow(bool json, std::size_t last, const AuditFilter& filter, std::FILE* out, std::FILE* err) {
    const std::string target = AuditDatabaseTarget();
    if (!target.empty()) return ShowFromDatabase(json, last, filter, target, out, err);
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
    std::vector<AuditWrite> writes;
    for (const auto& w : content.writes)
        if (AuditMatches(w.record, filter)) writes.push_back(w);
    const std::size_t first = last > 0 && writes.size() > last ? writes.size() - last : 0;
    if (json) {
        Json records = Json::array();
        for (std::size_t i = first; i < writes.size(); ++i) records.push_back(WriteJson(writes[i]));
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
            std::fprintf(out, "%s\n", TerminalText(WriteLine(writes[i], false)).c_str());
        }
        if (content.damagedLines > 0)
            std::fprintf(err, "benchory-cli audit show: %zu damaged line(s) in %s were skipped\n", content.damagedLines,
                         TerminalText(path.string()).c_str());
    }
    return 0;
}

int RunAuditInitDb(bool json, std::FILE* out, std::FILE* err) {
    const std::string target = AuditDatabaseTarget();
    if (target.empty()) return Failed(json, "audit init-db", ExitCode::refused, noDatabase, out, err);
    std::string error;
    auto db = AuditDatabase::Connect(target, &error);
    if (!db || !db->InitSchema(&error)) return Failed(json, "audit init-db", ExitCode::failed, error, out, err);
    if (json) {
        Json j = {{"command", "audit init-db"}, {"outcome", "ok"},         {"exitCode", 0},
                  {"schemaVersion", auditSchemaVersion}, {"stationRole", auditStationRole}};
        std::fprintf(out, "%s\n", Dump(j).c_str());
    } else {
        std::fprintf(out, "The audit table is ready (schema version %d); stations log in through roles granted %s.\n",
                     auditSchemaVersion, auditStationRole);
    }
    return 0;
}

int RunAuditSync(bool json, std::FILE* out, std::FILE* err) {
    const std::string target = AuditDatabaseTarget();
    if (target.empty()) return Failed(json, "audit sync", ExitCode::refused, noDatabase, out, err);
    const auto path = AuditLogPath();
    const auto result = SendAuditBacklog(path, target);
    if (json) {
        Json j = {{"command", "audit sync"}, {"outcome", OutcomeName(result.ok ? ExitCode::ok : ExitCode::failed)},
                  {"exitCode", int(result.ok ? ExitCode::ok : ExitCode::failed)},
                  {"sent", result.sent}, {"stored", result.stored}, {"unsent", result.remaining}};
        if (!result.ok) j["error"] = result.error;
        std::fprintf(out, "%s\n", Dump(j).c_str());
    } else {
        std::fprintf(out, "%zu record(s) sent (%zu new to the database), %zu unsent\n", result.sent, result.stored,
                     result.remaining);
    }
    if (result.ok) return 0;
    std::fprintf(err, "benchory-cli audit sync: %s; %zu record(s) stay unsent\n", TerminalText(result.error).c_str(),
                 result.remaining);
    return int(ExitCode::failed);
}

int RunAuditStatus(bool json, std::FILE* out, std::FILE* err) {
    const auto path = AuditLogPath();
    const auto backlog = ReadAuditBacklog(path);
    if (!backlog.ok) return Failed(json, "audit status", ExitCode::failed, backlog.error, out, err);
    const bool database = !AuditDatabaseTarget().empty();
    if (json) {
        Json j = {{"command", "audit status"}, {"outcome", "ok"}, {"exitCode", 0},          {"path", PathJson(path)},
                  {"database", database},      {"unsent", backlog.unsent.size()}, {"withoutId", backlog.withoutId}};
        std::fprintf(out, "%s\n", Dump(j).c_str());
    } else {
        std::fprintf(out, "%zu record(s) not yet sent to the audit database%s\n", backlog.unsent.size(),
                     database ? "" : " (BENCHORY_AUDIT_DB is not set: records stay local)");
        if (backlog.withoutId > 0)
            std::fprintf(out, "%zu older record(s) without an id stay local\n", backlog.withoutId);
    }
    return 0;
}

int RunAuditSend() {
    const std::string target = AuditDatabaseTarget();
    const auto path = AuditLogPath();
    if (target.empty() || !AuditSendDue(path)) return 0;
    return SendAuditBacklog(path, target).ok ? 0 : int(ExitCode::failed);
}

void StartAuditSender(const std::filesystem::path& log) {
    if (AuditDatabaseTarget().empty() || !AuditSendDue(log)) return;
    // Everything the children need is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    const std::string logVariable = "BENCHORY_AUDIT_LOG=" + log.string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "BENCHORY_AUDIT_LOG=", 19) != 0) env.push_back(*e);
    env.push_back(const_cast<char*>(logVariable.c_str()));
    env.push_back(nullptr);
    char program[] = "/proc/self/exe";
    char arg0[] = "benchory-cli", arg1[] = "audit", arg2[] = "send";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    // Two forks: the sender belongs to no one here, so it outlives the
    // command and leaves no child for this process to reap later.
    const pid_t middle = ::fork();
    if (middle < 0) return;
    if (middle == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execve(program, argv, env.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace benchory::cli
