#include "BackupHandlers.h"

#include "DiagnosticPort.h"
#include "EngineOperations.h"
#include "StepProgress.h"

#include <climits>
#include <unistd.h>

namespace benchory {

namespace {

struct GroupCommands {
    bool (*backup)(const char*, const char*);
    bool (*restore)(const char*, const char*);
    const char* filter;
    const char* backupError;
    const char* restoreError;
    const char* data;  // for the outcome the operator is not shown a message for
};

const GroupCommands& Commands(BackupGroup group) {
    static const GroupCommands imei{EngineBackupImei, EngineRestoreImei, "IMEI Files (*.ime)|*.ime||",
                                    "Backup IMEI is error!\t", "Restore IMEI is error!\t", "IMEI"};
    static const GroupCommands adc{EngineBackupAdc, EngineRestoreAdc, "ADC Files (*.pat)|*.pat||",
                                   "Backup ADC is error!\t", "Restore ADC is error!\t", "ADC"};
    static const GroupCommands radio{EngineBackupRadio, EngineRestoreRadio, "Radio Files (*.rad)|*.rad||",
                                     "Backup Radio is error!\t", "Restore Radio is error!\t", "Radio data"};
    switch (group) {
    case BackupGroup::Imei: return imei;
    case BackupGroup::Adc: return adc;
    case BackupGroup::Radio: break;
    }
    return radio;
}

std::string CurrentDirectory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

}  // namespace

void BackupCommand(Operator& op, const std::string& port, BackupGroup group) {
    // The browser opens at the current directory, where the last backup went.
    auto folder = op.BrowseForFolder("Select Directory:", CurrentDirectory());
    if (!folder || folder->empty() || folder->size() > 259) return;
    WaitCursor wait(op);
    ReportStep("Entering TAT mode");
    if (!EnterTatMode(port, 5)) {
        op.ShowMessage("TAT Mode Init is error!\t");
        return;
    }
    const auto& c = Commands(group);
    if (!c.backup(port.c_str(), folder->c_str())) op.ShowMessage(c.backupError);
    else ReportOutcome(std::string(c.data) + " backed up to " + *folder);
}

void RestoreCommand(Operator& op, const std::string& port, BackupGroup group) {
    const auto& c = Commands(group);
    auto file = op.OpenFile(c.filter, CurrentDirectory());
    if (!file || file->empty()) return;
    WaitCursor wait(op);
    ReportStep("Entering TAT mode");
    if (!EnterTatMode(port, 5)) {
        op.ShowMessage("TAT Mode Init is error!\t");
        return;
    }
    if (!c.restore(port.c_str(), file->c_str())) op.ShowMessage(c.restoreError);
    else ReportOutcome(std::string(c.data) + " restored from " + *file);
}

}  // namespace benchory
