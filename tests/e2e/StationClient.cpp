// Benchory's device-program operations in a process of their own, as the
// dialog runs them: plain controls for the six station lists, a scripted
// operator, the phone records, and Corvane loaded at start. The operations
// find Pelmora.exe, Wipora.exe and the flag file beside this program, so a
// test copies it into a program folder of its own.
//   e2e_station_client [--connect MS] [--lists S,S,S,S,S,S] OPERATION...
//     OPERATION: read | write | flag | reset
//     S: the list's selection before the first operation, -1 (none), 0 or 1
// Each result goes to standard error: "connect=0x...", then per operation
// "read=1" and "lists=...", and at the end "words=...", "wait=DEPTH USES"
// and "messages=N".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Corvane.h"
#include "DevicePrograms.h"
#include "PlainControls.h"
#include "ScriptedOperator.h"
#include "StationFlagFile.h"
#include "StationTable.h"

namespace {

using namespace benchory;

void Report(const std::string& line) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

std::string Lists(const DialogControls& dialog) {
    std::string text;
    for (const auto& station : stationTable) {
        if (!text.empty()) text += ',';
        text += std::to_string(dialog.Selection(station.listId));
    }
    return text;
}

std::string Words(const PhoneRecords& records) {
    std::string text;
    for (StationId id = 0; id < StationId(stationCount); ++id) {
        char word[16];
        std::snprintf(word, sizeof word, "%s0x%08X", text.empty() ? "" : ",", records.StationWord(id));
        text += word;
    }
    return text;
}

// "1,0,-1,..." into the six lists; false unless it names six selections.
bool SelectLists(const char* text, DialogControls& dialog) {
    for (const auto& station : stationTable) {
        char* end = nullptr;
        const long selection = std::strtol(text, &end, 10);
        if (end == text || selection < -1 || selection > 1) return false;
        dialog.Select(station.listId, int(selection));
        if (*end == '\0') return &station == &stationTable.back();
        if (*end != ',') return false;
        text = end + 1;
    }
    return false;
}

int Usage(const std::string& why) {
    std::fprintf(stderr, "e2e_station_client: %s\n", why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    PlainControls dialog;
    ScriptedOperator op;
    PhoneRecords records;
    FillStationCombos(dialog);
    DeviceProgramContext context{dialog, op, records};

    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string option = argv[i];
        if (option == "--connect") {
            char hr[16];
            std::snprintf(hr, sizeof hr, "0x%08X",
                          static_cast<std::uint32_t>(QeRapiConnectDevice(std::strtoul(argv[i + 1], nullptr, 10))));
            Report(std::string("connect=") + hr);
        } else if (option == "--lists") {
            if (!SelectLists(argv[i + 1], dialog)) return Usage("--lists takes six of -1, 0, 1");
        } else {
            return Usage("unknown option " + option);
        }
    }
    for (; i < argc; ++i) {
        const std::string operation = argv[i];
        bool ok;
        if (operation == "read") ok = DeviceReadStations(context);
        else if (operation == "write") ok = DeviceWriteStations(context);
        else if (operation == "flag") ok = DeviceWriteDownloadModeFlag(context);
        else if (operation == "reset") ok = DeviceRunReset();
        else return Usage("unknown operation " + operation);
        Report(operation + "=" + (ok ? "1" : "0"));
        Report("lists=" + Lists(dialog));
    }
    Report("words=" + Words(records));
    Report("wait=" + std::to_string(op.waitDepth()) + " " + std::to_string(op.waitCursorUses()));
    Report("messages=" + std::to_string(op.events().size()));
    QeRemoteUninit();
    return 0;
}
