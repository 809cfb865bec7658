// Serving phones with one command: look for the phone (waiting as asked),
// run the command on it, report the result; in repeat mode, wait until the
// phone has gone and serve the next one, until the count is reached or a
// signal asks to stop.
#pragma once

#include "Commands.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace benchory::cli {

struct RunSettings {
    std::string command;                       // "stations set"
    CommandTraits traits;
    RoadFilter road = RoadFilter::any;         // --road
    std::optional<std::chrono::milliseconds> timeout;  // none: no limit
    bool repeat = false;
    int count = 0;                             // phones to serve in repeat mode, 0: no limit
    bool json = false;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

using CommandFn = std::function<void(PhoneSession&, Result&)>;

// Set by SIGINT and SIGTERM: the phone being served is finished, then the
// run ends.
extern std::atomic<bool> stopRequested;
void InstallStopHandlers();

// Serves one phone, or one after another; the exit code of the run: ok when
// every phone served succeeded, else the worst outcome.
ExitCode Serve(const RunSettings& settings, CliOperator& op, const CommandFn& command);

// Prints one result as the settings ask (a JSON line, or text).
void Report(const RunSettings& settings, const Result& result, int sequence);

}  // namespace benchory::cli
