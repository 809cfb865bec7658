#include "AuditLog.h"
#include "Commands.h"

namespace benchory::cli {

void RecordWrite(PhoneSession& session, Result& result, AuditRecord record) {
    record.source = "benchory-cli";
    record.road = std::string(RoadName(session.phone().road));
    record.port = session.phone().port;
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
    if (!stored) result.Fail(ExitCode::auditFailed, "the write was not recorded in the audit log: " + error);
}

}  // namespace benchory::cli
