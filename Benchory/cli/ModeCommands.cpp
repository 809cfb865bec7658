// tat, atcmd, factory-mode, download-mode: the mode buttons.
#include "Commands.h"

#include "DevicePrograms.h"
#include "DiagnosticPort.h"
#include "NvOperations.h"

namespace benchory::cli {

namespace {

constexpr const char* downloadQuestion =
    "UE will entry download mode and restart the phone.\r\nAre you sure to set?\t";

void RunModeButton(PhoneSession& session, int button, const char* okMessage, Result& result) {
    const std::size_t shown = session.op().messageCount();
    session.shell().OnButton(button);
    if (!Contains(session.op().MessagesSince(shown), okMessage))
        session.Fail(result, "the phone did not enter the mode");
}

}  // namespace

void RunTat(PhoneSession& session, Result& result) {
    RunModeButton(session, control::setTatMode, "Set TAT Mode ok!\t", result);
}

void RunAtCmd(PhoneSession& session, Result& result) {
    RunModeButton(session, control::setAtCmdMode, "Set ATCmd Mode ok!\t", result);
}

void RunFactoryMode(PhoneSession& session, Result& result) {
    // The handler's own steps, keeping the result it ignores: the command
    // line must not call an unsent restart a success.
    if (session.phone().road == Road::diagnostic) {
        if (!RestartPhone(session.phone().port)) {
            session.Fail(result, "the restart command could not be sent");
            return;
        }
    } else {
        DeviceRunReset();
        result.warnings.push_back("on the remote road the restart's outcome cannot be seen");
    }
    result.data["restart"] = "sent";
}

void RunDownloadMode(PhoneSession& session, Result& result) {
    if (!session.op().AskYesNo(downloadQuestion)) {
        const auto& why = session.op().unaskedReason();
        result.Fail(ExitCode::refused, why.empty() ? "download mode was not confirmed" : "download mode needs confirmation: " + why);
        return;
    }
    // Which phone went into download mode belongs in the record: read what
    // the road offers first. The write itself does not depend on it.
    AuditIdentity before;
    if (session.phone().road == Road::diagnostic) {
        session.ReadIdentity(before);
    } else {
        session.ReadStations(before);
    }

    AuditRecord record;
    record.operation = "download-mode";
    record.written = {{"downloadFlag", "0xFFFF0000"}};
    record.before = before;
    if (!RecordPending(session, result, record)) return;

    bool flagSet = false;
    if (session.phone().road == Road::diagnostic) {
        flagSet = SetDownloadModeFlag(session.phone().port);
        if (flagSet && !RestartPhone(session.phone().port)) {
            result.data["restart"] = "failed";
            session.Fail(result, "the download-mode flag is set but the restart command could not be sent");
        } else if (flagSet) {
            result.data["restart"] = "sent";
        }
    } else {
        DeviceProgramContext device{session.controls(), session.op(), session.records()};
        flagSet = DeviceWriteDownloadModeFlag(device);
        if (flagSet) {
            DeviceRunReset();
            result.data["restart"] = "sent";
            // The phone's program writes the flag on its own time and nothing
            // on this road reads it back: say only what is known.
            result.warnings.push_back("on the remote road the download flag cannot be read back");
        }
    }
    const bool remote = session.phone().road != Road::diagnostic;
    result.data["downloadFlag"] = !flagSet ? "not set" : remote ? "requested" : "set";
    result.data["before"] = IdentityJson(before, true);
    if (!flagSet) session.Fail(result, "the download-mode flag was not set");

    // The phone restarts into download mode, where neither road answers.
    RecordWrite(session, result, std::move(record));
}

}  // namespace benchory::cli
