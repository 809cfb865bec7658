// backup | restore GROUP: the six calibration data buttons.
#include "Commands.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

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

// Moves a backup made in a staging folder into the folder, under the
// engine's name, or the next free counter of it ("..._2.rad") when another
// worker took that name the same second. The new path, or nothing.
std::optional<fs::path> PlaceBackup(const fs::path& staged, const fs::path& folder) {
    const std::string name = staged.filename().string();
    const std::string ext = staged.extension().string();
    const std::string stem = name.substr(0, name.size() - ext.size());
    const auto cut = stem.rfind('_');
    int counter = 1;
    std::string base = stem + "_";
    if (cut != std::string::npos && cut + 1 < stem.size() &&
        stem.find_first_not_of("0123456789", cut + 1) == std::string::npos) {
        base = stem.substr(0, cut + 1);
        counter = std::stoi(stem.substr(cut + 1));
    }
    for (int attempt = 0; attempt < 1000; ++attempt, ++counter) {
        const fs::path target = folder / (base + std::to_string(counter) + ext);
        // link() never replaces another worker's file.
        if (::link(staged.c_str(), target.c_str()) == 0) {
            ::unlink(staged.c_str());
            return target;
        }
        if (errno != EEXIST) break;
    }
    return std::nullopt;
}

}  // namespace

void RunBackup(PhoneSession& session, const CommandInput& input, Result& result) {
    // With a pinned port other workers may back up into the same folder at
    // the same time: the engine writes into a staging folder of this process
    // inside it, so the new file found is surely this phone's, and it is
    // then moved beside the others.
    fs::path staging;
    if (PinnedPort()) {
        staging = input.folder / (".benchory-" + *PinnedPort() + "-" + std::to_string(::getpid()));
        if (::mkdir(staging.c_str(), 0700) != 0) {
            result.Fail(ExitCode::failed, "cannot create " + staging.string() + ": " + std::strerror(errno));
            return;
        }
    }
    const fs::path writeInto = staging.empty() ? input.folder : staging;
    const auto before = BackupFiles(writeInto, input.group);
    session.op().SetFolder(writeInto.string());
    const std::size_t shown = session.op().messageCount();
    session.shell().OnButton(ButtonOf(input.group, true));
    const bool ok = !AnyFailure(session.op().MessagesSince(shown));
    // The engine names each backup itself: the new file is the one to report.
    Json files = Json::array();
    if (!staging.empty()) {
        bool placed = true;
        for (const auto& file : BackupFiles(staging, input.group)) {
            if (auto target = PlaceBackup(file, input.folder)) files.push_back(target->string());
            else placed = false;
        }
        // The process leaves the staging folder, as the dialog's backup
        // leaves it in the folder given.
        [[maybe_unused]] const int moved = ::chdir(input.folder.c_str());
        std::error_code ec;
        if (placed) fs::remove(staging, ec);
    } else {
        for (const auto& file : BackupFiles(input.folder, input.group))
            if (!before.count(file)) files.push_back(file.string());
    }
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

    struct stat st{};
    const long long size = ::stat(input.file.c_str(), &st) == 0 ? (long long)st.st_size : -1;
    AuditRecord record;
    record.operation = std::string("restore ") + GroupName(input.group);
    record.written = {{"group", GroupName(input.group)}, {"file", input.file.string()}, {"fileSize", std::to_string(size)}};
    record.before = before;
    if (!RecordPending(session, result, record)) return;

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

    record.after = after;
    RecordWrite(session, result, std::move(record));
}

}  // namespace benchory::cli
