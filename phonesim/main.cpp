// tavik-sim: the phone emulator.
//   tavik-sim run [--mode normal|calibration] [--boot-delay MS] [--state DIR] [--com NAME]
//                 [--unconfined-programs]
//   tavik-sim ctl COMMAND...
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "ControlClient.h"
#include "DeviceMap.h"
#include "ControlProtocol.h"
#include "Emulator.h"
#include "ProgramRunner.h"
#include "Faults.h"
#include "RuntimeDir.h"

namespace {

using namespace tavik::sim;

// Exit codes of ctl: 0 "ok", 1 an error reply, 2 no phone or no whole reply.
int Control(const std::vector<std::string>& words) {
    // Joins the words with single spaces into one request line.
    std::string request;
    for (const auto& word : words) {
        if (!request.empty()) request += ' ';
        request += word;
    }
    std::string error;
    const auto socket = RuntimeDirPath() / controlSocketName;
    const auto text = SendControlRequest(socket, request, &error);
    // Without a reply, for example when no phone is listening on the socket, the exit code is 2.
    if (!text) {
        std::fprintf(stderr, "tavik-sim: no phone: %s\n", error.c_str());
        return 2;
    }
    const Reply reply = ParseReply(*text);
    std::printf("%s\n", reply.first.c_str());
    for (const auto& line : reply.lines) std::printf("%s\n", line.c_str());
    // A reply that is not ok counts as an error reply only when its first line starts with "error:
    // ". Anything else is treated as a reply that was cut short.
    if (reply.ok) return 0;
    if (reply.first.starts_with("error: ")) return 1;
    std::fprintf(stderr, "tavik-sim: the phone's reply was cut short\n");
    return 2;
}

// Pads with spaces to the given width, but always leaves at least one space after the text. For
// example, "abc" at width 5 becomes "abc  ", and a 40-character text at width 32 becomes 41
// characters long.
std::string Padded(std::string_view text, std::size_t width) {
    std::string out(text);
    out.resize(std::max(width, out.size() + 1), ' ');
    return out;
}

// What ctl --help lists below its usage: every request and every fault knob
// with its range, straight from the tables the emulator checks against.
std::string CtlHelp() {
    std::string text = "Requests:\n";
    for (const auto& form : CommandForms())
        text += "  " + Padded(form.usage, 32) + std::string(form.meaning) + "\n";
    text += "\nFault knobs (fault NAME VALUE, decimal; \"off\" is the value without a fault):\n";
    for (const auto& knob : Faults::knobs()) {
        std::string range = std::to_string(knob.min);
        // A knob whose maximum is the largest int64 has no upper bound, so it reads "1 and up"
        // rather than a huge number.
        range += knob.max == std::numeric_limits<std::int64_t>::max() ? " and up" : " to " + std::to_string(knob.max);
        range += " (off " + std::to_string(knob.off) + ")";
        text += "  " + Padded(knob.name, 19) + Padded(range, 22) + std::string(knob.meaning) + "\n";
    }
    text += "\nExit code: 0 for ok, 1 for an error reply, 2 when no phone answers or the reply is cut short.";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tavik-sim: an emulated Tavik phone for Benchory"};
    app.require_subcommand(1);

    EmulatorOptions options;
    std::string mode = "normal";
    // Seeded from the default options so that `capture_default_str` shows the real default in the
    // help.
    int bootDelayMs = static_cast<int>(options.bootDelay.count());
    std::string stateDir;
    auto* run = app.add_subcommand("run", "run the phone in the foreground until SIGINT, SIGTERM or quit");
    run->add_option("--mode", mode, "boot mode when the download flag is clear")
        ->check(CLI::IsMember({"normal", "calibration"}))
        ->capture_default_str();
    run->add_option("--boot-delay", bootDelayMs, "milliseconds from restart to booted")
        ->check(CLI::Range(0, 600000))
        ->capture_default_str();
    run->add_option("--state", stateDir, "state folder (default: <runtime folder>/phone)");
    std::string comName;
    run->add_option("--com", comName,
                    "register the diagnostic port under this COM name, claimed for this phone alone, so that "
                    "several phones share one device map (BENCHORY_DEVICEMAP); each needs its own TAVIK_SIM_DIR")
        ->check(CLI::Validator(
            [](std::string& name) -> std::string {
                // CLI11 treats an empty string as acceptance; any other string is printed as the
                // reason for refusing.
                return benchory::devicemap::IsValidComName(name) ? std::string()
                                                                 : "a COM name is 1 to 64 letters, digits, _ or -";
            },
            "NAME"));
    bool unconfinedPrograms = false;
    run->add_flag("--unconfined-programs", unconfinedPrograms,
                  "run device programs without a sandbox, with the emulator's rights");

    auto* ctl = app.add_subcommand("ctl", "send one command to the running phone and print the reply");
    ctl->footer(CtlHelp());
    // Everything after "ctl" is left unparsed in `remaining()`, so words that look like options
    // reach the phone as part of the request.
    ctl->prefix_command();  // everything after ctl is the command, "-1" included

    CLI11_PARSE(app, argc, argv);

    // Exactly one subcommand is required, so when "run" was not chosen the rest of `main` handles
    // "ctl".
    if (*run) {
        options.bootMode = mode == "calibration" ? BootMode::calibration : BootMode::normal;
        options.bootDelay = std::chrono::milliseconds(bootDelayMs);
        // An empty `--state` keeps the state folder that `EmulatorOptions` sets by default.
        if (!stateDir.empty()) options.stateDir = stateDir;
        options.comName = comName;
        if (unconfinedPrograms) SetUnconfinedPrograms(true);
        return RunEmulator(options);
    }
    const auto words = ctl->remaining();
    // Exit code 2 matches the code used when no phone answers.
    if (words.empty()) {
        std::fprintf(stderr, "tavik-sim: ctl needs a command (see the README)\n");
        return 2;
    }
    return Control(words);
}
