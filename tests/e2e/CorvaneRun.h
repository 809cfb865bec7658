// Runs the Corvane test client against an emulated phone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ChildProcess.h"
#include "TavikSim.h"

namespace e2e {

// The client's command line for these steps.
inline std::vector<std::string> CorvaneCommand(std::vector<std::string> steps) {
    steps.insert(steps.begin(), CORVANE_CLIENT);
    return steps;
}

// What points a client at the phone.
inline std::string PhoneEnvironment(const tavik::sim::testing::TavikSim& sim) {
    return "TAVIK_SIM_DIR=" + sim.runtimeDir().string();
}

inline ChildResult RunCorvane(const tavik::sim::testing::TavikSim& sim, std::vector<std::string> steps,
                              std::string_view input = {}) {
    return RunChild(CorvaneCommand(std::move(steps)), {PhoneEnvironment(sim)}, input);
}

// Phone and PC paths the tests share.
inline constexpr const char* phonePelmora = "\\Program Files\\Pelmora.exe";
inline constexpr const char* phoneFlagFile = "\\Program Files\\Pelmora.txt";
inline constexpr const char* phoneWipora = "\\Program Files\\Wipora.exe";
inline constexpr const char* probeFile = "\\Windows\\System\\System.mky";
inline const std::string pcPelmora = std::string(BENCHORY_PROGRAM_DIR) + "/Pelmora.exe";
inline const std::string pcWipora = std::string(BENCHORY_PROGRAM_DIR) + "/Wipora.exe";

inline constexpr const char* connected = "0x00000000";
inline constexpr const char* timedOut = "0x800705B4";
inline constexpr const char* noSuchFile = "0xFFFFFFFF";  // what CeGetFileAttributes gives

}  // namespace e2e
