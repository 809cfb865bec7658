// The commands of benchory-cli, each run against one phone already found.
#pragma once

#include "BackupHandlers.h"
#include "InputChecks.h"
#include "PhoneSession.h"
#include "Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace benchory::cli {

// What the command line gave, checked before any phone is looked for.
struct CommandInput {
    std::vector<StationAssignment> stations;  // stations set
    std::optional<std::string> fsn;           // identity set
    std::optional<std::string> imei;
    std::optional<std::string> btText;
    std::uint64_t btAddress = 0;
    BackupGroup group = BackupGroup::Imei;    // backup, restore
    std::filesystem::path folder;             // backup
    std::filesystem::path file;               // restore
};

// Where a command can work, and whether it writes to the phone (and so
// needs the audit log).
struct CommandTraits {
    RoadFilter roads = RoadFilter::any;
    bool writes = false;
};

// Appends the pending record of a write about to be made (what will be sent
// and what was read before), giving it the writeId its outcome will carry.
// False, with the result failed, when it could not be stored: the write must
// then not be made.
bool RecordPending(PhoneSession& session, Result& result, AuditRecord& record);

// Appends the outcome record of a write (the pending record's writeId kept),
// or says in the result why it could not be stored.
void RecordWrite(PhoneSession& session, Result& result, AuditRecord record);

void RunStatus(PhoneSession& session, Result& result);
void RunStationsGet(PhoneSession& session, Result& result);
void RunStationsSet(PhoneSession& session, const CommandInput& input, Result& result);
void RunIdentityGet(PhoneSession& session, Result& result);
void RunIdentitySet(PhoneSession& session, const CommandInput& input, Result& result);
void RunBackup(PhoneSession& session, const CommandInput& input, Result& result);
void RunRestore(PhoneSession& session, const CommandInput& input, Result& result);
void RunTat(PhoneSession& session, Result& result);
void RunAtCmd(PhoneSession& session, Result& result);
void RunFactoryMode(PhoneSession& session, Result& result);
void RunDownloadMode(PhoneSession& session, Result& result);

// The phone's detection as JSON fields: mode and whether the dialog would
// work with it.
void DescribePhone(const Detection& phone, Result& result);

}  // namespace benchory::cli
