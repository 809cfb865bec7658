// What one command did to one phone, for the JSON object or the text that
// reports it.
#pragma once

#include "ExitCode.h"
#include "PhoneFinder.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace benchory::cli {

using Json = nlohmann::ordered_json;

struct Result {
    ExitCode code = ExitCode::ok;
    std::string error;                 // why, when the code is not ok
    Detection phone;                   // the phone the command served, if any
    Json data = Json::object();        // the command's own fields
    std::vector<std::string> warnings;
    std::vector<std::string> messages; // every message the operations showed

    // Sets the code and the reason, unless a worse outcome is already set.
    void Fail(ExitCode failure, std::string why);
};

// The JSON object: command, outcome, exitCode, road, port, messages, the
// command's fields, warnings and error.
Json ResultJson(const std::string& command, const Result& result);

// Text from the phone or the operator made safe for a terminal: control
// characters (C0, DEL, C1) and bytes that are not UTF-8 shown as escapes
// (\t, \n, \r, \xNN, \u0085), so a value cannot steer the terminal.
std::string TerminalText(std::string_view text);

// The text for a terminal or a log: the command's fields as "key: value"
// lines on out, the error on err.
void PrintResult(std::FILE* out, std::FILE* err, const std::string& command, const Result& result);

}  // namespace benchory::cli
