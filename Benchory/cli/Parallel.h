// Many phones on one PC: the list of every phone the PC can see, and the
// parallel run, which serves each diagnostic port in a process of its own
// (this program again, pinned to the port) and gathers their results.
#pragma once

#include "ExitCode.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace benchory::cli {

// Every diagnostic port with its COM name and mode, and the remote-API phone
// if one answers: a line (or, with json, an object) per phone. notFound when
// there is none.
ExitCode RunList(bool json, std::FILE* out, std::FILE* err);

struct ParallelSettings {
    std::string command;                    // "stations set", for the progress lines
    std::vector<std::string> childArgs;     // the arguments every child gets after --port COMx
    bool json = false;
    bool repeat = false;                    // serve each port's next phone too; new ports as they come
    bool counted = false;                   // with repeat: --count given, so the workers end by themselves
    bool progress = false;                  // one line per port on the terminal
    std::optional<std::chrono::milliseconds> timeout;  // how long to wait for a first port
    std::FILE* out = stdout;                // the real standard output
};

// Runs one child per diagnostic port of the device map, its output tagged
// with the port, until they have all ended; a stop request (SIGINT, SIGTERM)
// is passed to each child once, so that it finishes the phone in hand. The
// worst of the children's exit codes.
ExitCode ServeParallel(const ParallelSettings& settings);

}  // namespace benchory::cli
