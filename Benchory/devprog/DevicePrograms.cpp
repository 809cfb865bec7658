#include "DevicePrograms.h"

#include "Corvane.h"
#include "ProgramFolder.h"
#include "StationFlagFile.h"
#include "WideText.h"
#include "rapi/Rapi.h"

#include <cstdio>

namespace benchory {

namespace {

constexpr const char* phonePelmora = "\\Program Files\\Pelmora.exe";
constexpr const char* phoneFlagFile = "\\Program Files\\Pelmora.txt";
constexpr const char* phoneWipora = "\\Program Files\\Wipora.exe";

std::string Beside(const std::string& folder, const char* name) { return folder + "/" + name; }

// Deletes the PC copy of the flag file, then the flag file and the program
// on the phone; only a failed conversion fails.
bool CleanUpAfterStations() {
    std::remove(flagFilePath.c_str());
    if (!DeletePhoneFile(phoneFlagFile)) return false;
    return DeletePhoneFile(phonePelmora);
}

}  // namespace

bool DeletePhoneFile(const char* phonePath) {
    WCHAR wide[MAX_PATH] = {};
    if (!AnsiToWide(phonePath, wide, MAX_PATH)) return false;
    CeDeleteFile(wide);
    return true;
}

bool DeviceReadStations(DeviceProgramContext& context) {
    WaitCursor wait(context.op);
    const std::string folder = pc::ProgramFolder();
    if (!QeCopyFiletoWinCE(Beside(folder, "Pelmora.exe").c_str(), phonePelmora)) return false;
    if (!QeRProgramRun(phonePelmora, "1")) return false;
    if (!QeCopyFiletoPC(phoneFlagFile, folder.c_str())) return false;
    LoadStatesFromIni(folder, context.records);
    ShowStationStates(context.dialog, context.records);
    return CleanUpAfterStations();
}

bool DeviceWriteStations(DeviceProgramContext& context) {
    WaitCursor wait(context.op);
    const std::string folder = pc::ProgramFolder();
    if (!QeCopyFiletoWinCE(Beside(folder, "Pelmora.exe").c_str(), phonePelmora)) return false;
    ReadStationCombos(context.dialog, context.records);
    SaveStatesToIni(folder, context.records);
    if (!QeCopyFiletoWinCE(flagFilePath.c_str(), phoneFlagFile)) return false;
    if (!QeRProgramRun(phonePelmora, "2")) return false;
    return CleanUpAfterStations();
}

bool DeviceWriteDownloadModeFlag(DeviceProgramContext& context) {
    WaitCursor wait(context.op);
    const std::string folder = pc::ProgramFolder();
    if (!QeCopyFiletoWinCE(Beside(folder, "Pelmora.exe").c_str(), phonePelmora)) return false;
    if (!QeRProgramRun(phonePelmora, "3")) return false;
    return DeletePhoneFile(phonePelmora);
}

bool DeviceRunReset() {
    const std::string folder = pc::ProgramFolder();
    QeCopyFiletoWinCE(Beside(folder, "Wipora.exe").c_str(), phoneWipora);
    QeRProgramRun(phoneWipora, "2");
    DeletePhoneFile(phoneWipora);
    return true;
}

}  // namespace benchory
