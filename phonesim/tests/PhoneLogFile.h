// The emulator's phone log as the program tests read it: whole, or waited on
// until a line shows up.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "RuntimeDir.h"

namespace tavik::sim::testing {

inline std::string ReadPhoneLog(const std::filesystem::path& dir) {
    std::ifstream in(dir / phoneLogName);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True once the log holds text; polls every 10 ms, at most attempts times.
inline bool WaitForPhoneLog(const std::filesystem::path& dir, const std::string& text, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        if (ReadPhoneLog(dir).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace tavik::sim::testing
