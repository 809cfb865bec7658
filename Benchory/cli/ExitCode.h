// How a run of benchory-cli ended, as its exit code: scripts on the
// production line decide by it, so every way a phone can be let down has its
// own code and none of them is 0.
#pragma once

#include <string_view>

namespace benchory::cli {

enum class ExitCode : int {
    ok = 0,
    internal = 1,     // the program itself could not go on
    refused = 2,      // bad input or an unconfirmed request: nothing was sent
    notFound = 3,     // no phone on a road the command can use
    failed = 4,       // the phone, or the link to it, reported a failure
    lost = 5,         // the phone went away while it was being served
    auditFailed = 6,  // a write could not be recorded in the audit log
};

// The outcome's name in the JSON output: "ok", "refused", "not-found", ...
std::string_view OutcomeName(ExitCode code);

// How bad an outcome is: a run reports the worst one it met. Lost is worse
// than an unrecorded write, which is worse than a failure.
int Severity(ExitCode code);

}  // namespace benchory::cli
