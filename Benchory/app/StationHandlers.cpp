// The buttons of the main dialog, each routed to its operation on the road
// that the detection tick found: the diagnostic port first, else the remote API.
#include "StationShell.h"

#include "BackupHandlers.h"
#include "DevicePrograms.h"
#include "DiagnosticPort.h"
#include "NvOperations.h"

namespace benchory {

namespace {

void SetTatModeButton(StationShell& shell) {
    WaitCursor wait(shell.op());
    bool ok = EnterTatMode(shell.comPortName, 5);
    shell.op().ShowMessage(ok ? "Set TAT Mode ok!\t" : "Set TAT Mode error!\t");
}

void SetAtCmdModeButton(StationShell& shell) {
    WaitCursor wait(shell.op());
    bool ok = EnterAtCmdMode(shell.comPortName, 25);
    shell.op().ShowMessage(ok ? "Set ATCmd Mode ok!\t" : "Set ATCmd Mode error!\t");
}

}  // namespace

void StationShell::OnSet() {
    WaitCursor wait(op_);
    if (comLinkUp) {
        NvContext nv{dialog_, op_, records};
        SetStationFlags(nv, comPortName);
    } else if (rapiLinkUp) {
        DeviceProgramContext device{dialog_, op_, records};
        bool ok = DeviceWriteStations(device);
        op_.ShowMessage(ok ? "Reset FTM state ok!\t" : "Reset FTM state error!\t");
    }
}

void StationShell::OnReset() {
    WaitCursor wait(op_);
    if (comLinkUp) {
        NvContext nv{dialog_, op_, records};
        ReloadStationFlags(nv, comPortName);
    } else if (rapiLinkUp) {
        DeviceProgramContext device{dialog_, op_, records};
        bool ok = DeviceReadStations(device);
        op_.ShowMessage(ok ? "Read FTM state ok!\t" : "Read FTM state error!\t");
    }
}

void StationShell::OnFactoryMode() {
    if (comLinkUp) {
        if (RestartPhone(comPortName)) ReportOutcome("Phone restarting into factory mode");
    } else if (rapiLinkUp) {
        DeviceRunReset();
        ReportOutcome("Phone restarting into factory mode");
    }
}

bool StationShell::OnDownloadMode() {
    if (!op_.AskYesNo("UE will entry download mode and restart the phone.\r\nAre you sure to set?\t")) return false;
    // The road is chosen after the answer: ticks may have run meanwhile.
    if (comLinkUp) {
        if (!SetDownloadModeFlag(comPortName)) return false;
        RestartPhone(comPortName);
        return true;
    }
    if (rapiLinkUp) {
        DeviceProgramContext device{dialog_, op_, records};
        if (!DeviceWriteDownloadModeFlag(device)) return false;
        DeviceRunReset();
        return true;
    }
    return false;
}

namespace {

// What the status line says while a button's operation runs.
const char* StepOf(int id) {
    switch (id) {
    case control::set: return "Setting the stations";
    case control::reset: return "Reading the stations";
    case control::read: return "Reading FSN, IMEI and BT address";
    case control::write: return "Writing FSN, IMEI and BT address";
    case control::backupImei: return "Backing up IMEI";
    case control::restoreImei: return "Restoring IMEI";
    case control::backupAdc: return "Backing up ADC";
    case control::restoreAdc: return "Restoring ADC";
    case control::backupRadio: return "Backing up radio data";
    case control::restoreRadio: return "Restoring radio data";
    case control::setTatMode: return "Entering TAT mode";
    case control::setAtCmdMode: return "Entering ATCmd mode";
    case control::factoryMode: return "Restarting the phone into factory mode";
    case control::downloadMode: return "Setting download mode";
    default: return "";
    }
}

}  // namespace

void StationShell::OnButton(int id) {
    Step(StepOf(id));
    // Buttons that write to the phone leave a record in the audit log.
    const bool writes = auditWrites && (id == control::set || id == control::write || id == control::restoreImei ||
                        id == control::restoreAdc || id == control::restoreRadio ||
                        id == control::downloadMode);
    bool downloadWritten = false;
    if (writes && !BeginAudit(id)) return;

    NvContext nv{dialog_, op_, records};
    switch (id) {
    case control::set: OnSet(); break;
    case control::reset: ReadAndNote(id); break;
    case control::read: ReadAndNote(id); break;
    case control::write: WriteIdentity(nv, comPortName); break;
    case control::backupImei: BackupCommand(op_, comPortName, BackupGroup::Imei); break;
    case control::restoreImei: RestoreCommand(op_, comPortName, BackupGroup::Imei); break;
    case control::backupAdc: BackupCommand(op_, comPortName, BackupGroup::Adc); break;
    case control::restoreAdc: RestoreCommand(op_, comPortName, BackupGroup::Adc); break;
    case control::backupRadio: BackupCommand(op_, comPortName, BackupGroup::Radio); break;
    case control::restoreRadio: RestoreCommand(op_, comPortName, BackupGroup::Radio); break;
    case control::setTatMode: SetTatModeButton(*this); break;
    case control::setAtCmdMode: SetAtCmdModeButton(*this); break;
    case control::factoryMode: OnFactoryMode(); break;
    case control::downloadMode: downloadWritten = OnDownloadMode(); break;
    default: break;
    }

    if (writes) EndAudit(id, downloadWritten);
}

void StationShell::OnCalibrationContact() {
    Step("First contact: reading the stations and the identity");
    ForgetReads();
    ReadAndNote(control::reset);
    ReadAndNote(control::read);
}

void StationShell::OnRemoteContact() {
    ForgetReads();
    DeviceProgramContext device{dialog_, op_, records};
    bool ok = DeviceReadStations(device);
    op_.ShowMessage(ok ? "Read FTM state ok!\t" : "Read FTM state error!\t");
    if (ok) NoteRead(control::reset);
}

}  // namespace benchory
