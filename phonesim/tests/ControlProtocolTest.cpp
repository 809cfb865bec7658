/*
 * Checks the control request parser and the reply format on their own, with no emulator running.
 * ParseRequest must accept each command in its valid spellings and refuse malformed lines with a
 * readable reason. Replies built by OkReply, ErrorReply and ListReply must parse back through
 * ParseReply and ParseKeyValues unchanged, and a reply that is cut short must never parse as ok.
 */
#include "ControlProtocol.h"

#include <gtest/gtest.h>

namespace tavik::sim {
namespace {

// One accepted line with the command and the arguments it must parse to.
struct GoodRequest {
    const char* line;
    Command command;
    std::vector<std::string> args;
};

TEST(ControlProtocol, AcceptsEveryCommandInItsForms) {
    const GoodRequest cases[] = {
        {"plug", Command::plug, {}},
        {"unplug", Command::unplug, {}},
        {"reboot\r", Command::reboot, {}},  // a client that ends lines with CR LF
        {"  mode \t calibration ", Command::mode, {"calibration"}},
        {"mode normal", Command::mode, {"normal"}},
        {"flash", Command::flash, {}},
        {"status", Command::status, {}},
        {"dump", Command::dump, {}},
        {"wait-booted", Command::waitBooted, {}},
        {"wait-booted 250", Command::waitBooted, {"250"}},
        {"fault clear", Command::fault, {"clear"}},
        {"fault fail-write-after -1", Command::fault, {"fail-write-after", "-1"}},
        {"quit", Command::quit, {}},
    };
    // ASSERT stops the test at the first line that fails to parse, since the checks after it would
    // dereference an empty result.
    for (const auto& c : cases) {
        std::string error;
        const auto request = ParseRequest(c.line, &error);
        ASSERT_TRUE(request) << c.line << ": " << error;
        EXPECT_EQ(request->command, c.command) << c.line;
        EXPECT_EQ(request->args, c.args) << c.line;
    }
    // Without an argument, wait-booted falls back to defaultWaitBootedMs; with one, the number
    // becomes waitMs.
    EXPECT_EQ(ParseRequest("wait-booted", nullptr)->waitMs, defaultWaitBootedMs);
    EXPECT_EQ(ParseRequest("wait-booted 250", nullptr)->waitMs, 250);
}

TEST(ControlProtocol, RejectsMalformedRequestsWithAReason) {
    const struct {
        std::string line;
        const char* reason;
    } cases[] = {
        {"", "empty request"},
        {"   ", "empty request"},
        {"bogus", "unknown command 'bogus'"},
        {"STATUS", "unknown command 'STATUS'"},
        {"status now", "usage: status"},
        {"mode", "usage: mode normal|calibration"},
        {"mode download", "unknown mode 'download'"},
        {"mode normal calibration", "usage: mode"},
        {"wait-booted -1", "milliseconds must be 0 to"},
        {"wait-booted 10s", "milliseconds must be 0 to"},
        {"wait-booted 99999999999999999999", "milliseconds must be 0 to"},
        {"wait-booted 600001", "milliseconds must be 0 to"},
        {"fault", "usage: fault"},
        {"fault slow-program", "usage: fault"},
        {"fault clear 1", "usage: fault"},
        {"fault a b c", "usage: fault"},
        {std::string("status\0", 7), "control character"},
        {"reboot\x1b[2J", "control character"},
        {std::string(maxRequestLength + 1, 'x'), "request too long"},
    };
    // The NUL case is built with an explicit length of 7, since a plain literal would end at the
    // NUL and never reach the parser with it.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseRequest(c.line, &error)) << c.line;
        // The reason is matched as a substring, so each expected text may be only the start of a
        // longer message.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.line << " gave: " << error;
    }
}

TEST(ControlProtocol, RepliesRoundTrip) {
    EXPECT_EQ(OkReply(), "ok\n");
    EXPECT_EQ(ErrorReply("no"), "error: no\n");

    // A key with a space and a value with an equals sign check that the list format keeps both
    // intact.
    const KeyValues values{{"booted", "1"}, {"state.Final Test", "0x00000000"}, {"fsn", "a=b"}};
    const Reply list = ParseReply(ListReply(values));
    ASSERT_TRUE(list.ok);
    EXPECT_EQ(list.first, "ok");
    EXPECT_EQ(ParseKeyValues(list.lines), values);

    const Reply error = ParseReply(ErrorReply("unknown command 'x'"));
    EXPECT_FALSE(error.ok);
    EXPECT_EQ(error.first, "error: unknown command 'x'");
}

TEST(ControlProtocol, ReplyCutShortIsNotOk) {
    const char* cases[] = {
        "",                  // the emulator went away without a word
        "ok",                // no line end
        "ok\nbooted=1\n",    // list without its terminator
        "ok\nbooted=1\n.",   // terminator without its line end
        "okay\n",            // not the word ok
        "error: x\n.\n",
    };
    // Each case lacks a line end, the list terminator or the exact word ok; an error reply stays
    // not ok even when a terminator follows it.
    for (const char* text : cases) EXPECT_FALSE(ParseReply(text).ok) << text;
    // A first line that begins with ok and carries more words still counts as ok.
    EXPECT_TRUE(ParseReply("ok done\n").ok);
}

}  // namespace
}  // namespace tavik::sim
