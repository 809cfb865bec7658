// Wipora.exe: the phone's reset program. With the argument "2" it asks the
// phone it runs on to restart; any other argument is reported and ignored.
// It reports on the phone's debug output and always ends with exit code 0.
#include <string>

#include "DebugPrint.h"
#include "Restart.h"

namespace {

// The first argument of the phone's command line: blanks separate, double
// quotes group and are dropped.
std::string FirstArgument(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    std::string argument;
    bool quoted = false;
    bool started = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            started = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (started) break;
        } else {
            argument += c;
            started = true;
        }
    }
    return argument;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string argument = FirstArgument(argc, argv);
    if (argument != "2") {
        ce::DebugPrint("Wipora: argument \"%s\" selects nothing, nothing done\n", argument.c_str());
        return 0;
    }
    ce::DebugPrint("Wipora: restarting the phone\n");
    std::string error;
    if (!ce::RequestRestart(&error)) ce::DebugPrint("Wipora: restart failed: %s\n", error.c_str());
    return 0;
}
