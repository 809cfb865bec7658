#include "BackupHandlers.h"

#include "DiagnosticPort.h"
#include "EngineOperations.h"
#include "StepProgress.h"

#include <climits>
#include <filesystem>
#include <set>
#include <string>
#include <vector>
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
    // How the engine names the group's backups: "Radio_<phone>_<time>_<n>.rad".
    const char* filePrefix;
    const char* extension;
};

const GroupCommands& Commands(BackupGroup group) {
    static const GroupCommands imei{EngineBackupImei, EngineRestoreImei, "IMEI Files (*.ime)|*.ime||",
                                    "Backup IMEI is error!\t", "Restore IMEI is error!\t", "IMEI", "IMEI_", ".ime"};
    static const GroupCommands adc{EngineBackupAdc, EngineRestoreAdc, "ADC Files (*.pat)|*.pat||",
                                   "Backup ADC is error!\t", "Restore ADC is error!\t", "ADC", "ADC_", ".pat"};
    static const GroupCommands radio{EngineBackupRadio, EngineRestoreRadio, "Radio Files (*.rad)|*.rad||",
                                     "Backup Radio is error!\t", "Restore Radio is error!\t", "Radio data", "Radio_",
                                     ".rad"};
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

// The names of the group's backups in folder; none when it cannot be read.
std::set<std::string> BackupsIn(const std::filesystem::path& folder, const GroupCommands& c) {
    std::set<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with(c.filePrefix) && name.ends_with(c.extension)) names.insert(std::move(name));
    }
    return names;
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
    // The engine does not say which file it made: the one that is new in the
    // folder afterwards. (Absolute, since the backup changes the current directory.)
    std::error_code ec;
    const auto where = std::filesystem::absolute(*folder, ec);
    const auto before = BackupsIn(where, c);
    if (!c.backup(port.c_str(), folder->c_str())) {
        op.ShowMessage(c.backupError);
        return;
    }
    std::vector<std::string> made;
    for (const auto& name : BackupsIn(where, c))
        if (!before.contains(name)) made.push_back(name);
    // Another writer in the same folder at the same moment: name the folder instead.
    ReportOutcome(std::string(c.data) + " backed up to " + (made.size() == 1 ? made.front() : *folder));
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
