#include "AuditCommand.h"
#include "AuditLog.h"
#include "Commands.h"

namespace benchory::cli {

namespace {

void Describe(PhoneSession& session, AuditRecord& record) {
    record.source = "benchory-cli";
    record.road = std::string(RoadName(session.phone().road));
    record.port = session.phone().port;
}

}  // namespace

bool RecordPending(PhoneSession& session, Result& result, AuditRecord& record) {
    Describe(session, record);
    record.writeId = NewAuditWriteId();
    record.outcome = AuditOutcome::pending;
    record.messages.clear();
    record.after = {};
    const auto path = AuditLogPath();
    std::string error;
    const bool stored = AppendAudit(path, record, &error);
    record.time.clear();  // the outcome gets its own time
    if (stored) return true;
    Json audit = Json::object();
    audit["stored"] = false;
    audit["path"] = path.string();
    audit["error"] = error;
    result.data["audit"] = audit;
    result.Fail(ExitCode::auditFailed, "the audit log cannot be written, so nothing was written to the phone: " + error);
    return false;
}

void RecordWrite(PhoneSession& session, Result& result, AuditRecord record) {
    Describe(session, record);
    record.messages = session.op().messages();
    switch (result.code) {
    case ExitCode::ok: record.outcome = AuditOutcome::ok; break;
    case ExitCode::lost: record.outcome = AuditOutcome::lost; break;
    default: record.outcome = AuditOutcome::failed; break;
    }
    const auto path = AuditLogPath();
    std::string error;
    const bool stored = AppendAudit(path, record, &error);
    Json audit = Json::object();
    audit["stored"] = stored;
    audit["path"] = path.string();
    if (!stored) audit["error"] = error;
    result.data["audit"] = audit;
    // The database gets the write's records off this command's time.
    if (stored) StartAuditSender(path);
    if (!stored) result.Fail(ExitCode::auditFailed, "the write was not recorded in the audit log: " + error);
}

}  // namespace benchory::cli
