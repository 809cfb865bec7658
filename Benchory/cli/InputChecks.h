// Checks of what the operator types, made before anything is sent to the
// phone. Each returns an empty text when the input is good, else the reason.
#pragma once

#include "BackupHandlers.h"
#include "StationTable.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace benchory::cli {

std::string ToLower(std::string text);

// Exactly 15 decimal digits, as the dialog's digits-only IMEI box takes them.
std::string CheckImei(const std::string& imei);

// Exactly 12 hexadecimal digits (NAP, UAP, LAP) whose value the dialog would
// store; value receives it. Unlike the dialog, which stores the digits before
// a stray character, any other character refuses the address.
std::string CheckBtAddress(const std::string& text, std::uint64_t& value);

// At most 64 bytes: the FSN field's size. The dialog cuts a longer text.
std::string CheckFsn(const std::string& fsn);

struct StationAssignment {
    StationId station;
    bool done;
};

// "NAME=STATE" items: NAME a station name in any letter case, with blanks or
// dashes ("final-test"), or "all"; STATE "done"/"1" or "todo"/"to do"/"0".
// Later items override earlier ones.
std::string ParseStationAssignments(const std::vector<std::string>& items, std::vector<StationAssignment>& out);

// "imei", "adc" or "radio", in any letter case.
std::optional<BackupGroup> ParseBackupGroup(const std::string& name);

// The extension of the group's backup files: ".ime", ".pat", ".rad".
const char* BackupExtension(BackupGroup group);

// An existing folder whose full path fits the 259 characters the backups take.
std::string CheckBackupFolder(const std::filesystem::path& folder);

// An existing regular file with the group's extension, as the restore
// dialog's filter offers them.
std::string CheckRestoreFile(const std::filesystem::path& file, BackupGroup group);

}  // namespace benchory::cli
