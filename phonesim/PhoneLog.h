// The phone's log: what the phone did, the remote-API requests it served and
// the debug output of its programs, one line each, for people and tests.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "Fd.h"

namespace tavik::sim {

class PhoneLog {
public:
    // Appends to path (created 0600 when missing).
    bool open(const std::filesystem::path& path, std::string* error);

    // Writes "HH:MM:SS.mmm source: text". Control characters in text are
    // shown as \xHH so that program output cannot forge or break lines.
    // Safe to call from any thread.
    void write(std::string_view source, std::string_view text);

private:
    std::mutex mutex_;
    Fd fd_;
};

// text with bytes below 0x20 (except tab) and 0x7F escaped as \xHH.
std::string EscapeLogText(std::string_view text);

}  // namespace tavik::sim
