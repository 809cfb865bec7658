/*
 * Moves the six station states between the dialog's lists, the records' state words and an
 * INI-style flag file named by the global flagFilePath. LoadStatesFromIni and SaveStatesToIni set
 * that path from their folder first, so GetStateFromIni and SetStateToIni act on whatever file the
 * last load or save named. Each station is reached through stationTable by its list identifier,
 * and its name is the key under flagFileSection. Values cross between file and word through
 * StateFromFileValue and FileValueFromState.
 */
#include "StationFlagFile.h"

#include "Profile.h"

#include <cstdio>

namespace benchory {

std::string flagFilePath;

// If StationOfList finds no station for the identifier, text keeps its old value.
void StationName(int listId, std::string& text) {
    if (auto station = StationOfList(listId)) text = std::string(stationTable[std::size_t(*station)].name);
}

bool GetStateFromIni(int listId, std::uint32_t& word) {
    std::string name;
    StationName(listId, name);
    // The default -1 marks a missing file, section or key. A stored value of -1 looks the same and
    // is refused too.
    long value = pc::GetPrivateProfileInt(flagFileSection, name, -1, flagFilePath);
    if (value == -1) {
        std::fputs("GetStateFromIni error!\r\n", stdout);
        return false;
    }
    word = StateFromFileValue(value);
    return true;
}

void SetStateToIni(int listId, std::uint32_t word) {
    std::string name;
    StationName(listId, name);
    char text[16];
    // The file value is written as decimal text, and 16 characters hold any int.
    std::snprintf(text, sizeof text, "%d", FileValueFromState(word));
    pc::WritePrivateProfileString(flagFileSection, name, text, flagFilePath);
}

bool LoadStatesFromIni(const std::string& folder, PhoneRecords& records) {
    flagFilePath = folder + "/" + flagFileName;
    // A station missing from the phone's file would keep whatever the copy
    // held and pass for the phone's state: take all six or none.
    std::uint32_t words[stationCount];
    // The call comes before && whole, so every station is still read after one fails.
    bool whole = true;
    for (std::size_t i = 0; i < stationCount; ++i) {
        // Each word starts as the current one, since GetStateFromIni leaves it untouched on
        // failure.
        words[i] = records.StationWord(StationId(i));
        whole = GetStateFromIni(stationTable[i].listId, words[i]) && whole;
    }
    if (!whole) return false;
    // Words are stored only once all six were read, so a partial file changes nothing.
    for (std::size_t i = 0; i < stationCount; ++i) records.SetStationWord(StationId(i), words[i]);
    return true;
}

void SaveStatesToIni(const std::string& folder, const PhoneRecords& records) {
    flagFilePath = folder + "/" + flagFileName;
    for (std::size_t i = 0; i < stationCount; ++i)
        SetStateToIni(stationTable[i].listId, records.StationWord(StationId(i)));
}

void ReadStationCombos(const DialogControls& dialog, PhoneRecords& records) {
    for (std::size_t i = 0; i < stationCount; ++i) {
        int selection = dialog.Selection(stationTable[i].listId);
        // Any other selection, including none (-1), becomes stateInvalid.
        std::uint32_t word = selection == listItemDone   ? stateDone
                             : selection == listItemToDo ? stateToDo
                                                         : stateInvalid;
        records.SetStationWord(StationId(i), word);
    }
}

void ShowStationStates(DialogControls& dialog, const PhoneRecords& records) {
    for (std::size_t i = 0; i < stationCount; ++i) {
        // Every word that is not Done, invalid ones included, is shown as To do.
        dialog.Select(stationTable[i].listId,
                      IsDone(records.StationWord(StationId(i))) ? listItemDone : listItemToDo);
    }
}

void FillStationCombos(DialogControls& dialog) {
    // Adding "To do" before "Done" gives them item indices 0 and 1, the indices the selection
    // readers compare with.
    for (const auto& s : stationTable) {
        dialog.AddItem(s.listId, "To do");
        dialog.AddItem(s.listId, "Done");
    }
}

}  // namespace benchory
