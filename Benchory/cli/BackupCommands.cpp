// backup | restore GROUP: the six calibration data buttons.
#include "Commands.h"

#include <set>
#include <sys/stat.h>

namespace benchory::cli {

namespace {

namespace fs = std::filesystem;

int ButtonOf(BackupGroup group, bool backup) {
    switch (group) {
    case BackupGroup::Imei: return backup ? control::backupImei : control::restoreImei;
    case BackupGroup::Adc: return backup ? control::backupAdc : control::restoreAdc;
    case BackupGroup::Radio: break;
    }
    return backup ? control::backupRadio : control::restoreRadio;
}

const char* GroupName(BackupGroup group) {
    switch (group) {
    case BackupGroup::Imei: return "imei";
    case BackupGroup::Adc: return "adc";
    case BackupGroup::Radio: break;
    }
    return "radio";
}

std::set<fs::path> BackupFiles(const fs::path& folder, BackupGroup group) {
    std::set<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.is_regular_file(ec) && ToLower(entry.path().extension().string()) == BackupExtension(group))
            files.insert(entry.path());
    }
    return files;
}

}  // namespace

void RunBackup(PhoneSession& session, const CommandInput& input, Result& result) {
    const auto before = BackupFiles(input.folder, input.group);
    session.op().SetFolder(input.folder.string());
    const std::size_t shown = session.op().messageCount();
    session.shell().OnButton(ButtonOf(input.group, true));
    const bool ok = !AnyFailure(session.op().MessagesSince(shown));

    // The engine names each backup itself: the new file is the one to report.
    Json files = Json::array();
    for (const auto& file : BackupFiles(input.folder, input.group))
        if (!before.count(file)) files.push_back(file.string());
    result.data["group"] = GroupName(input.group);
    result.data["files"] = files;
    if (!ok) {
        session.Fail(result, std::string("the ") + GroupName(input.group) + " backup failed");
    } else if (files.empty()) {
        result.Fail(ExitCode::failed, "the backup reported success but no new backup file appeared");
    }
}

void RunRestore(PhoneSession& session, const CommandInput& input, Result& result) {
    // The identity before and after goes into the audit record; a phone
    // whose records cannot be read is not written to.
    AuditIdentity before;
    bool nvRead = false;
    session.ReadIdentity(before, &nvRead);
    if (!nvRead) {
        session.Fail(result, "the identity could not be read first; nothing was written");
        return;
    }

    session.op().SetFile(input.file.string());
    const std::size_t shown = session.op().messageCount();
    session.shell().OnButton(ButtonOf(input.group, false));
    const bool ok = !AnyFailure(session.op().MessagesSince(shown));

    AuditIdentity after;
    bool afterRead = false;
    if (ok) afterRead = session.ReadIdentity(after);
    if (!ok) {
        session.Fail(result, std::string("the ") + GroupName(input.group) + " restore failed");
    } else if (!afterRead) {
        session.Fail(result, "the identity could not be read back after the restore");
    }
    result.data["group"] = GroupName(input.group);
    result.data["file"] = input.file.string();
    result.data["before"] = IdentityJson(before, false);
    result.data["identity"] = afterRead ? IdentityJson(after, false) : Json(nullptr);

    struct stat st{};
    const long long size = ::stat(input.file.c_str(), &st) == 0 ? (long long)st.st_size : -1;
    AuditRecord record;
    record.operation = std::string("restore ") + GroupName(input.group);
    record.written = {{"group", GroupName(input.group)}, {"file", input.file.string()}, {"fileSize", std::to_string(size)}};
    record.before = before;
    record.after = after;
    RecordWrite(session, result, std::move(record));
}

}  // namespace benchory::cli
