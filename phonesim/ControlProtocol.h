// The control protocol: one request line, one reply. A reply is one line
// beginning "ok" or "error: ", except the successful replies of status and
// dump: "ok", then key=value lines, then a line holding only ".".
// Pure text functions, shared by the emulator and its clients.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::sim {

inline constexpr std::size_t maxRequestLength = 1024;
inline constexpr std::int64_t defaultWaitBootedMs = 10000;
inline constexpr std::int64_t maxWaitBootedMs = 600000;

enum class Command { plug, unplug, reboot, mode, flash, status, dump, waitBooted, fault, quit };

// One request form as the help lists it.
struct CommandForm {
    std::string_view word;
    Command command;
    std::size_t minArgs;
    std::size_t maxArgs;
    std::string_view usage;
    std::string_view meaning;
};

// Every request, in the order the help lists them.
std::span<const CommandForm> CommandForms();

struct Request {
    Command command;
    std::vector<std::string> args;  // checked for count and form
    std::int64_t waitMs = defaultWaitBootedMs;  // wait-booted only
};

// One request line without its line end (a trailing "\r" is ignored).
// Words are separated by blanks. Nothing else is accepted: an unknown
// command, a missing or extra argument or a malformed number is an error.
std::optional<Request> ParseRequest(std::string_view line, std::string* error);

// The word that names a command on the wire ("wait-booted").
std::string_view CommandWord(Command command);

using KeyValues = std::vector<std::pair<std::string, std::string>>;

std::string OkReply(std::string_view detail = {});
std::string ErrorReply(std::string_view text);
std::string ListReply(const KeyValues& values);

// A reply as a client sees it. lines holds the key=value lines of a list
// reply, without the terminating ".".
struct Reply {
    bool ok = false;
    std::string first;  // the first line, "ok ..." or "error: ..."
    std::vector<std::string> lines;
};

// Parses everything the emulator sent for one request; a reply that is cut
// short or malformed is not ok.
Reply ParseReply(std::string_view text);

// The key=value lines of a list reply as pairs (split at the first "=").
KeyValues ParseKeyValues(const std::vector<std::string>& lines);

}  // namespace tavik::sim
