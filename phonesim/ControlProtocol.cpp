/*
 * Turns request lines into checked Request values, and builds and reads the reply text used on
 * both sides of the control socket. ParseRequest refuses over-long lines and control characters,
 * splits the line into words and looks up the first word in one command table. It checks the
 * argument count from that table before CheckArgs checks the values for each command. The same
 * table gives the help listing and each command's wire word, while ParseReply and ParseKeyValues
 * read replies back on the client side.
 */
#include "ControlProtocol.h"

#include <array>
#include <charconv>

namespace tavik::sim {
namespace {

// Each entry holds the wire word, the command, the least and most argument count, then the usage
// and meaning text; usage is also what a count error reports.
constexpr std::array<CommandForm, 10> commandTable{{
    {"plug", Command::plug, 0, 0, "plug", "attach the USB cable"},
    {"unplug", Command::unplug, 0, 0, "unplug", "detach the USB cable"},
    {"reboot", Command::reboot, 0, 0, "reboot", "restart the phone (the reply goes out first)"},
    {"mode", Command::mode, 1, 1, "mode normal|calibration", "set the boot mode; restarts when it changes"},
    {"flash", Command::flash, 0, 0, "flash", "simulated flashing in download mode: clears the flag, restarts"},
    {"status", Command::status, 0, 0, "status", "the phone's state and every fault knob, key=value"},
    {"dump", Command::dump, 0, 0, "dump", "the records in flash, key=value"},
    {"wait-booted", Command::waitBooted, 0, 1, "wait-booted [MS]",
     "ok once booted, waiting at most MS ms (0 to 600000, default 10000)"},
    {"fault", Command::fault, 1, 2, "fault NAME VALUE | fault clear",
     "set one fault knob (below), or every knob back to off"},
    {"quit", Command::quit, 0, 0, "quit", "shut the emulator down cleanly"},
}};

// Runs of spaces and tabs separate words, and blanks at either end give nothing, so "  a\t b "
// yields "a" and "b" as views into line.
std::vector<std::string_view> SplitWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        std::size_t end = pos;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > pos) words.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// Runs after the count check, so args[0] exists for mode and fault; wait-booted is the only case
// that changes the request.
bool CheckArgs(const CommandForm& form, Request& request, std::string* error) {
    const auto& args = request.args;
    switch (form.command) {
    case Command::mode:
        if (args[0] != "normal" && args[0] != "calibration")
            return Fail(error, "unknown mode '" + args[0] + "'; usage: " + std::string(form.usage));
        return true;
    case Command::waitBooted:
        if (args.empty()) return true;
        {
            const std::string& text = args[0];
            std::int64_t ms = 0;
            // from_chars must consume the whole text: "10x" stops early and "-5" parses but is
            // below 0, so both are refused, while "500" sets waitMs to 500.
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
            if (ec != std::errc() || end != text.data() + text.size() || ms < 0 ||
                ms > maxWaitBootedMs)
                return Fail(error, "wait-booted: milliseconds must be 0 to " +
                                       std::to_string(maxWaitBootedMs));
            request.waitMs = ms;
        }
        return true;
    case Command::fault:
        // With one argument it must be "clear" and with two the first must not be, so "fault clear
        // x" and "fault drop-line" are both usage errors.
        if (args.size() == 1 && args[0] != "clear")
            return Fail(error, "usage: " + std::string(form.usage));
        if (args.size() == 2 && args[0] == "clear")
            return Fail(error, "usage: " + std::string(form.usage));
        return true;
    default:
        return true;
    }
}

}  // namespace

std::optional<Request> ParseRequest(std::string_view line, std::string* error) {
    // The carriage return comes off before the length check, so a 1024-character request sent with
    // "\r\n" still passes.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > maxRequestLength) {
        Fail(error, "request too long");
        return std::nullopt;
    }
    for (unsigned char c : line) {
        // Tab is let through because SplitWords treats it as a separator.
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            Fail(error, "control character in request");
            return std::nullopt;
        }
    }
    const auto words = SplitWords(line);
    if (words.empty()) {
        Fail(error, "empty request");
        return std::nullopt;
    }
    for (const auto& form : commandTable) {
        if (form.word != words[0]) continue;
        const std::size_t argCount = words.size() - 1;
        if (argCount < form.minArgs || argCount > form.maxArgs) {
            Fail(error, "usage: " + std::string(form.usage));
            return std::nullopt;
        }
        Request request{form.command, {}};
        for (std::size_t i = 1; i < words.size(); ++i) request.args.emplace_back(words[i]);
        if (!CheckArgs(form, request, error)) return std::nullopt;
        return request;
    }
    Fail(error, "unknown command '" + std::string(words[0]) + "'");
    return std::nullopt;
}

std::span<const CommandForm> CommandForms() { return commandTable; }

std::string_view CommandWord(Command command) {
    for (const auto& form : commandTable) {
        if (form.command == command) return form.word;
    }
    // Empty when the command is not in the table.
    return {};
}

std::string OkReply(std::string_view detail) {
    std::string reply = "ok";
    if (!detail.empty()) {
        reply += ' ';
        reply += detail;
    }
    reply += '\n';
    return reply;
}

std::string ErrorReply(std::string_view text) {
    std::string reply = "error: ";
    reply += text;
    reply += '\n';
    return reply;
}

std::string ListReply(const KeyValues& values) {
    std::string reply = "ok\n";
    for (const auto& [key, value] : values) {
        reply += key;
        reply += '=';
        reply += value;
        reply += '\n';
    }
    reply += ".\n";
    return reply;
}

Reply ParseReply(std::string_view text) {
    Reply reply;
    std::vector<std::string_view> lines;
    // Splits the text at each "\n". An unterminated tail is followed by an empty line, so
    // lines.back() is not "."; even a bare "ok" without its line end is then not ok.
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);  // unterminated: the emulator went away mid-reply
            lines.push_back({});
            break;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (lines.empty()) return reply;
    reply.first = std::string(lines[0]);
    const bool okLine = lines[0] == "ok" || lines[0].starts_with("ok ");
    if (!okLine) return reply;
    if (lines.size() == 1) {
        reply.ok = true;
        return reply;
    }
    // A list reply is whole only with its "." line last.
    if (lines.back() != ".") return reply;
    // For "ok\na=1\n.\n" the lines are "ok", "a=1" and ".", so only "a=1" is kept.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) reply.lines.emplace_back(lines[i]);
    reply.ok = true;
    return reply;
}

KeyValues ParseKeyValues(const std::vector<std::string>& lines) {
    KeyValues values;
    for (const auto& line : lines) {
        const auto eq = line.find('=');
        // Lines without "=" are skipped, and "a=b=c" gives key "a" and value "b=c".
        if (eq == std::string::npos) continue;
        values.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return values;
}

}  // namespace tavik::sim
