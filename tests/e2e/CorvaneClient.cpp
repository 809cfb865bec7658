// A program that loads Corvane as Benchory does and runs a list of steps in
// one process, with one remote-API connection, so a test sees each step's
// result the moment the step returns.
//   e2e_corvane_client STEP...
//     connect MS | uninit | toce PCSOURCE PHONETARGET | topc PHONESOURCE PCTARGET
//     run PROGRAM ARGUMENTS | attr PHONEPATH | delete PHONEPATH
//     peek FLASHIMAGE OFFSET (a 32-bit word of the phone's flash, read in place)
//     sleep MS
// Standard output and input are Corvane's alone; each step writes one
// "name=value" line to standard error.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>

#include "Corvane.h"
#include "FlashImage.h"
#include "StationTable.h"
#include "rapi/Rapi.h"

namespace {

void Report(const char* name, const std::string& value) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s=%s\n", name, value.c_str());
    std::fflush(stderr);
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Phone paths of the tests are ASCII; anything else is refused here rather
// than guessed at.
bool Widen(const char* text, WCHAR (&wide)[MAX_PATH]) {
    std::memset(wide, 0, sizeof wide);
    const std::size_t length = std::strlen(text);
    if (length >= MAX_PATH) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) return false;
        wide[i] = c;
    }
    return true;
}

int Usage(const char* why) {
    std::fprintf(stderr, "e2e_corvane_client: %s\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc;) {
        const std::string step = argv[i];
        const int left = argc - i - 1;
        const char* a = left > 0 ? argv[i + 1] : nullptr;
        const char* b = left > 1 ? argv[i + 2] : nullptr;
        int used = 0;
        if (step == "connect" && a) {
            Report("connect", Hex(static_cast<std::uint32_t>(QeRapiConnectDevice(std::strtoul(a, nullptr, 10)))));
            used = 1;
        } else if (step == "uninit") {
            Report("uninit", std::to_string(QeRemoteUninit()));
        } else if (step == "toce" && b) {
            Report("toce", std::to_string(QeCopyFiletoWinCE(a, b)));
            used = 2;
        } else if (step == "topc" && b) {
            Report("topc", std::to_string(QeCopyFiletoPC(a, b)));
            used = 2;
        } else if (step == "run" && b) {
            Report("run", std::to_string(QeRProgramRun(a, b)));
            used = 2;
        } else if (step == "attr" && a) {
            WCHAR path[MAX_PATH];
            if (!Widen(a, path)) return Usage("not an ASCII phone path");
            Report("attr", Hex(CeGetFileAttributes(path)));
            used = 1;
        } else if (step == "delete" && a) {
            WCHAR path[MAX_PATH];
            if (!Widen(a, path)) return Usage("not an ASCII phone path");
            const BOOL deleted = CeDeleteFile(path);
            Report("delete", deleted ? "1" : "0 error " + std::to_string(CeGetLastError()));
            used = 1;
        } else if (step == "peek" && b) {
            std::uint8_t bytes[4];
            const bool read = ce::FlashImage(a).read(static_cast<std::uint32_t>(std::strtoul(b, nullptr, 0)), bytes);
            Report("peek", read ? Hex(benchory::LoadLe32(bytes)) : "unreadable");
            used = 2;
        } else if (step == "sleep" && a) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(a, nullptr, 10)));
            used = 1;
        } else {
            return Usage(("unknown or incomplete step: " + step).c_str());
        }
        i += 1 + used;
    }
    return 0;
}
