#include "StationShell.h"

#include "DeviceMap.h"
#include "DiagnosticPort.h"
#include "EngineLifecycle.h"
#include "ProgramFolder.h"
#include "FileFind.h"
#include "RemoteRoad.h"
#include "StationFlagFile.h"

#include <cstdio>
#include <string_view>

namespace benchory {

StationShell::StationShell(DialogControls& dialog, Operator& op, DetectionTimer& timer)
    : dialog_(dialog), op_(op), timer_(timer) {}

void StationShell::Report(const std::string& event) {
    if (onEvent) onEvent(event);
}

void StationShell::Start() {
    EngineStartUp();
    FillStationCombos(dialog_);
    EnableAllControls(false);
    timer_.Start(detectionPeriodMs);
}

void StationShell::CloseDown() {
    // Where the engine writes them, not the current directory: a backup may have moved that.
    pc::DeleteFiles(pc::WorkingFolder(), "DllEngineErrorTrace*.txt");
    EngineShutDown();
    RemoteUninit();
}

void StationShell::EnableAllControls(bool enable) {
    for (int id = control::first; id <= control::last; ++id) dialog_.Enable(id, enable);
}

void StationShell::PageSwitch(int k) {
    for (int id = 1000; id <= 1018; ++id) dialog_.Show(id, k != 0);
    for (int id = 1019; id <= 1033; ++id) dialog_.Show(id, k == 0);
    for (int id : {1035, 1037, 1038}) dialog_.Show(id, k == 0);
}

bool StationShell::FindPort(std::string& port) const {
    if (!pinnedPort) return FindDiagnosticPort(port) != 0;
    return FindPinnedDiagnosticPort(*pinnedPort, port);
}

void StationShell::DetectionTick() {
    timer_.Stop();

    std::string port;
    if (FindPort(port)) {
        comLinkUp = 1;
        if (comPortName.empty()) {
            comPortName = port;
            dialog_.Show(control::comPortLabel, true);
            dialog_.SetText(control::comPortLabel, "COM port: " + port);
            std::uint8_t mode = 0;
            Step("Asking the phone on " + port + " for its mode");
            bool answered = QueryPhoneMode(port, mode);
            if (answered && mode == calibrationMode) {
                Report("diagnostic port " + port + ", calibration mode");
                EnableAllControls(true);
                OnCalibrationContact();
            } else {
                char text[96];
                std::snprintf(text, sizeof text, "UE not entry calibration mode!(Mode = 0x%02X)\t", mode);
                Report("diagnostic port " + port + (answered ? ", another mode" : ", no mode reply"));
                op_.ShowMessage(text);
            }
        }
    } else if (!pinnedPort && ProbeRemoteDevice()) {
        if (!rapiLinkUp) {
            Step("Reading the stations over the remote API");
            rapiLinkUp = 1;
            Report("remote API answers");
            for (int id = 1019; id <= 1033; ++id) dialog_.Enable(id, true);
            dialog_.Enable(control::downloadMode, true);
            dialog_.Enable(control::factoryMode, true);
            dialog_.Show(control::comPortLabel, false);
            // The enabled controls are the "FTM State" page's: show that page,
            // or an operator left on "FTM Info" has nothing to use, the tab
            // control staying disabled on this road.
            if (dialog_.Selection(control::tab) > 0) dialog_.Select(control::tab, 0);
            OnRemoteContact();
        }
    } else {
        if (comLinkUp || rapiLinkUp || !comPortName.empty()) Report("no phone");
        comPortName.clear();
        comLinkUp = 0;
        rapiLinkUp = 0;
        dialog_.SetText(control::comPortLabel, "COM port: ");
        EnableAllControls(false);
    }

    timer_.Start(detectionPeriodMs);
}

}  // namespace benchory
