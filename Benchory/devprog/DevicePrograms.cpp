#include "DevicePrograms.h"

#include "Corvane.h"
#include "ProgramFolder.h"
#include "StationFlagFile.h"
#include "StepProgress.h"
#include "WideText.h"
#include "rapi/Rapi.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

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

std::mutex holdMutex;
int holdCount = 0;
int holdFd = -1;

// Pelmora "1" (read from the program folder) and the flag file it writes
// (copied into the working folder) into the lists and words; the caller
// holds the working folder and the wait cursor.
bool ReadStationsFromPhone(DeviceProgramContext& context, const std::string& folder, const std::string& work) {
    ReportStep("Copying Pelmora.exe to the phone");
    if (!QeCopyFiletoWinCE(Beside(folder, "Pelmora.exe").c_str(), phonePelmora)) return false;
    ReportStep("Waiting 500 ms for Pelmora");
    if (!QeRProgramRun(phonePelmora, "1")) return false;
    ReportStep("Copying Pelmora.txt from the phone");
    if (work.empty() || !QeCopyFiletoPCAtMost(phoneFlagFile, work.c_str(), maxFlagFileSize)) return false;
    if (!LoadStatesFromIni(work, context.records)) {
        // Not the phone's whole answer: nothing of it is shown or kept.
        std::remove(flagFilePath.c_str());
        return false;
    }
    ShowStationStates(context.dialog, context.records);
    return CleanUpAfterStations();
}

}  // namespace

ProgramFolderHold::ProgramFolderHold() {
    std::lock_guard lock(holdMutex);
    if (holdCount++ > 0) return;
    holdFd = ::open(pc::WorkingFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (holdFd < 0) return;  // no folder: the copies will fail on their own
    while (::flock(holdFd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

ProgramFolderHold::~ProgramFolderHold() {
    std::lock_guard lock(holdMutex);
    if (--holdCount > 0 || holdFd < 0) return;
    ::close(holdFd);
    holdFd = -1;
}

bool DeletePhoneFile(const char* phonePath) {
    WCHAR wide[MAX_PATH] = {};
    if (!AnsiToWide(phonePath, wide, MAX_PATH)) return false;
    CeDeleteFile(wide);
    return true;
}

bool DeviceReadStations(DeviceProgramContext& context) {
    WaitCursor wait(context.op);
    ProgramFolderHold hold;
    return ReadStationsFromPhone(context, pc::ProgramFolder(), pc::WorkingFolder());
}

bool DeviceWriteStations(DeviceProgramContext& context) {
    WaitCursor wait(context.op);
    ProgramFolderHold hold;
    const std::string folder = pc::ProgramFolder();
    const std::string work = pc::WorkingFolder();
    if (work.empty()) return false;
    ReportStep("Copying Pelmora.exe to the phone");
    if (!QeCopyFiletoWinCE(Beside(folder, "Pelmora.exe").c_str(), phonePelmora)) return false;
    ReadStationCombos(context.dialog, context.records);
    SaveStatesToIni(work, context.records);
    ReportStep("Copying Pelmora.txt to the phone");
    if (!QeCopyFiletoWinCE(flagFilePath.c_str(), phoneFlagFile)) return false;
    ReportStep("Waiting 500 ms for Pelmora");
    if (!QeRProgramRun(phonePelmora, "2")) return false;
    if (!CleanUpAfterStations()) return false;
    // Nothing waits for Pelmora: a program that started late found no flag
    // file and changed nothing. Only the phone's own states tell.
    const PhoneRecords written = context.records;
    if (!ReadStationsFromPhone(context, folder, work)) return false;
    for (std::size_t i = 0; i < stationCount; ++i) {
        if (IsDone(written.StationWord(StationId(i))) != IsDone(context.records.StationWord(StationId(i))))
            return false;
    }
    return true;
}

bool DeviceWriteDownloadModeFlag(DeviceProgramContext& context) {
    WaitCursor wait(context.op);
    const std::string folder = pc::ProgramFolder();
    ReportStep("Copying Pelmora.exe to the phone");
    if (!QeCopyFiletoWinCE(Beside(folder, "Pelmora.exe").c_str(), phonePelmora)) return false;
    ReportStep("Waiting 500 ms for Pelmora");
    if (!QeRProgramRun(phonePelmora, "3")) return false;
    return DeletePhoneFile(phonePelmora);
}

bool DeviceRunReset() {
    const std::string folder = pc::ProgramFolder();
    ReportStep("Copying Wipora.exe to the phone");
    QeCopyFiletoWinCE(Beside(folder, "Wipora.exe").c_str(), phoneWipora);
    ReportStep("Waiting 500 ms for Wipora");
    QeRProgramRun(phoneWipora, "2");
    DeletePhoneFile(phoneWipora);
    return true;
}

}  // namespace benchory
