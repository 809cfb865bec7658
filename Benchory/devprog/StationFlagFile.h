// The station flag file on the PC side, and the moves of the six station
// states between the dialog's lists, the state words and that file.
#pragma once

#include "DialogControls.h"
#include "PhoneRecords.h"

#include <cstdint>
#include <string>

namespace benchory {

// Full path of the PC copy of the flag file; empty until the first load or save.
extern std::string flagFilePath;

inline constexpr const char* flagFileName = "Pelmora.txt";
inline constexpr const char* flagFileSection = "Pelmora";

// Sets text to the station name of a list identifier 1027 to 1032; any other
// identifier leaves text unchanged.
void StationName(int listId, std::string& text);

// Reads the station's value from flagFilePath into word; a missing file or
// key (or the value -1) keeps the word, writes a line to standard output and
// gives false.
bool GetStateFromIni(int listId, std::uint32_t& word);

// Writes the station's value ("1" for the word 0, else "0") into flagFilePath.
void SetStateToIni(int listId, std::uint32_t word);

// flagFilePath = folder + "/Pelmora.txt", then the six stations in order.
// The file is the phone's whole answer: unless it holds all six stations,
// none of its values is taken and the result is false.
bool LoadStatesFromIni(const std::string& folder, PhoneRecords& records);
void SaveStatesToIni(const std::string& folder, const PhoneRecords& records);

// Lists -> words: item 1 is Done (0), item 0 To do, no selection invalid.
void ReadStationCombos(const DialogControls& dialog, PhoneRecords& records);

// Words -> lists: item 1 for the word 0, else item 0.
void ShowStationStates(DialogControls& dialog, const PhoneRecords& records);

// Fills each station list with "To do" (item 0) and "Done" (item 1).
void FillStationCombos(DialogControls& dialog);

}  // namespace benchory
