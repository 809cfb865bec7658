/*
 * Splits a command line into arguments and runs one flash job, picked by the first character of
 * argument 1. The flash store is opened before any job; if that fails, nothing runs. Any other
 * first character, including an empty argument's NUL, does nothing, and the exit code is 0 on
 * every path.
 */
#include "Pelmora.h"

#include "DebugReport.h"

#define PELMORA_REPORT(...) DebugReport(".\\Pelmora", __LINE__, __VA_ARGS__)

namespace pelmora {
namespace {

bool IsWhite(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

}  // namespace

std::vector<std::u16string> SplitArguments(std::u16string_view modulePath, std::u16string_view commandLine) {
    // The module path is cut to modulePathUnits - 1 units, 255.
    std::vector<std::u16string> arguments{std::u16string(modulePath.substr(0, modulePathUnits - 1))};
    std::size_t i = 0;
    for (;;) {
        while (i < commandLine.size() && IsWhite(commandLine[i])) ++i;
        if (i == commandLine.size()) break;
        std::u16string argument;
        bool quoted = false;
        for (; i < commandLine.size(); ++i) {
            const char16_t c = commandLine[i];
            if (c == u'"') {
                // A quote only toggles the quoted state and is never copied, so a lone "" argument
                // gives an empty argument and a"b c" gives "ab c".
                quoted = !quoted;
            } else if (IsWhite(c) && !quoted) {
                break;
            } else {
                argument += c;
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

int PelmoraMain(int argc, const char16_t* const* argv) {
    if (argc <= 1) {
        PELMORA_REPORT("No param, the program can't run.\n");
        return 0;
    }
    if (!OpenFlashStore()) {
        PELMORA_REPORT("Failed to initialize NV operation.\n");
        return 0;
    }
    // An empty argument 1 has NUL as its first character and falls to the default.
    switch (argv[1][0]) {
    case u'1':
        FlashToFlagFile();
        break;
    case u'2':
        if (FlagFileToFlash()) {
            PELMORA_REPORT("Write config successfully.\n");
        } else {
            PELMORA_REPORT("Failed to write config.\n");
        }
        break;
    case u'3':
        if (WriteDownloadModeFlag()) {
            PELMORA_REPORT("WriteDownloadModeFlag successfully.\n");
        } else {
            PELMORA_REPORT("WriteDownloadModeFlag write config.\n");
        }
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace pelmora
