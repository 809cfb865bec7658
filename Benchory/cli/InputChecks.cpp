#include "InputChecks.h"

#include "IdentityFormat.h"

#include <algorithm>
#include <cctype>
#include <sys/stat.h>
#include <unistd.h>

namespace benchory::cli {

namespace {

bool AllOf(const std::string& text, int (*test)(int)) {
    return std::all_of(text.begin(), text.end(), [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

std::optional<bool> ParseState(const std::string& text) {
    const std::string s = ToLower(text);
    if (s == "done" || s == "1") return true;
    if (s == "todo" || s == "to do" || s == "to-do" || s == "0") return false;
    return std::nullopt;
}

}  // namespace

std::string ToLower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string CheckImei(const std::string& imei) {
    if (imei.size() != 15) return "the IMEI must have exactly 15 digits, not " + std::to_string(imei.size());
    if (!AllOf(imei, isdigit)) return "the IMEI must hold digits only";
    return {};
}

std::string CheckBtAddress(const std::string& text, std::uint64_t& value) {
    if (text.size() != 12) return "the BT address must have exactly 12 hexadecimal digits, not " + std::to_string(text.size());
    if (!AllOf(text, isxdigit)) return "the BT address must hold hexadecimal digits only";
    const std::uint64_t parsed = ParseHex64(text);
    if (!IsValidBtAddress(parsed))
        return "the BT address " + ToLower(text) + " is invalid (all zeros, all ones, or a reserved inquiry access code)";
    value = parsed;
    return {};
}

std::string CheckFsn(const std::string& fsn) {
    if (fsn.size() > fsnSize)
        return "the FSN must have at most " + std::to_string(fsnSize) + " bytes, not " + std::to_string(fsn.size());
    return {};
}

std::string ParseStationAssignments(const std::vector<std::string>& items, std::vector<StationAssignment>& out) {
    std::vector<StationAssignment> result;
    for (const std::string& item : items) {
        const auto eq = item.find('=');
        if (eq == std::string::npos) return "\"" + item + "\" is not NAME=STATE";
        std::string name = item.substr(0, eq);
        std::replace(name.begin(), name.end(), '-', ' ');
        const auto state = ParseState(item.substr(eq + 1));
        if (!state) return "\"" + item.substr(eq + 1) + "\" is not a station state (done or todo)";
        if (ToLower(name) == "all") {
            for (std::size_t i = 0; i < stationCount; ++i) result.push_back({StationId(i), *state});
            continue;
        }
        const auto station = StationOfName(name);
        if (!station) return "\"" + item.substr(0, eq) + "\" is not a station";
        result.push_back({*station, *state});
    }
    if (result.empty()) return "no station to set";
    out = std::move(result);
    return {};
}

std::optional<BackupGroup> ParseBackupGroup(const std::string& name) {
    const std::string s = ToLower(name);
    if (s == "imei") return BackupGroup::Imei;
    if (s == "adc") return BackupGroup::Adc;
    if (s == "radio") return BackupGroup::Radio;
    return std::nullopt;
}

const char* BackupExtension(BackupGroup group) {
    switch (group) {
    case BackupGroup::Imei: return ".ime";
    case BackupGroup::Adc: return ".pat";
    case BackupGroup::Radio: break;
    }
    return ".rad";
}

std::string CheckBackupFolder(const std::filesystem::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
    if (::access(folder.c_str(), W_OK) != 0) return "the folder " + folder.string() + " cannot be written";
    if (folder.string().size() > 259) return "the folder's path is longer than 259 characters";
    return {};
}

std::string CheckRestoreFile(const std::filesystem::path& file, BackupGroup group) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return file.string() + " is not a file";
    if (::access(file.c_str(), R_OK) != 0) return "the file " + file.string() + " cannot be read";
    if (file.string().size() > 259) return "the file's path is longer than 259 characters";
    if (ToLower(file.extension().string()) != BackupExtension(group))
        return "a restore of this group takes a " + std::string(BackupExtension(group)) + " file";
    return {};
}

}  // namespace benchory::cli
