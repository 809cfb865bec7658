/*
 * Builds the report of one command's result, as a JSON object or as text lines, and ranks outcomes
 * so that a Result keeps its worst failure. Every string from the phone or the operator passes
 * through TerminalText before it reaches a terminal, whether it is a key, a value, a warning or
 * the error. The JSON path leaves strings as they are and puts the command's own data fields after
 * the common ones.
 */
#include "Result.h"

#include "AuditRecord.h"
#include "CliOperator.h"

#include <cstdio>

namespace benchory::cli {

// Ranks outcomes from best to worst, for Result::Fail and for the worst code of a repeated run.
// The rank is not the exit number: lost ranks above auditFailed. An unlisted value counts as the
// worst.
int Severity(ExitCode code) {
    switch (code) {
    case ExitCode::ok: return 0;
    case ExitCode::notFound: return 1;
    case ExitCode::refused: return 2;
    case ExitCode::failed: return 3;
    case ExitCode::auditFailed: return 4;
    case ExitCode::lost: return 5;
    case ExitCode::internal: return 6;
    }
    return 6;
}

// Walks the bytes once, advancing by 1 for ASCII and escapes, or by the length of one whole UTF-8
// character. For example, tab, 'a', 0x07 gives "\t", "a", "\x07".
std::string TerminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[8];
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\n' || c == '\r') {
            out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
            ++i;
        } else if (c < 0x80) {
            out += char(c);
            ++i;
        } else {
            // One UTF-8 character, kept unless it is a C1 control.
            std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            // Near the end of the text, substr returns fewer bytes than the lead byte asks for,
            // and the size check then sends the lead byte to the \xNN branch.
            const auto piece = text.substr(i, length);
            // A stray continuation byte (0x80 to 0xBF) also gets length 2 here; if IsUtf8Text
            // rejects the pair, only that one byte is escaped and the scan goes on at the next
            // byte.
            if (piece.size() == length && IsUtf8Text(piece)) {
                if (c == 0xC2 && static_cast<unsigned char>(piece[1]) < 0xA0) {
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(piece[1]));
                    out += escape;
                } else {
                    out += piece;
                }
                i += length;
            } else {
                std::snprintf(escape, sizeof escape, "\\x%02x", c);
                out += escape;
                ++i;
            }
        }
    }
    return out;
}

namespace {

// Writes one "key: value" line, or for objects and arrays a "key:" heading followed by members
// indented two more spaces per level.
void PrintValue(std::FILE* out, const std::string& indent, const std::string& key, const Json& value) {
    const std::string name = TerminalText(key);
    if (value.is_object()) {
        std::fprintf(out, "%s%s:\n", indent.c_str(), name.c_str());
        for (auto it = value.begin(); it != value.end(); ++it) PrintValue(out, indent + "  ", it.key(), it.value());
    } else if (value.is_array()) {
        std::fprintf(out, "%s%s:\n", indent.c_str(), name.c_str());
        // String items become "  - item" lines; any other item recurses with "-" as its key, so a
        // nested object shows as "- :" followed by its members.
        for (const auto& item : value) {
            if (item.is_string())
                std::fprintf(out, "%s  - %s\n", indent.c_str(), TerminalText(item.get_ref<const std::string&>()).c_str());
            else PrintValue(out, indent + "  ", "-", item);
        }
    } else if (value.is_string()) {
        std::fprintf(out, "%s%s: %s\n", indent.c_str(), name.c_str(), TerminalText(value.get_ref<const std::string&>()).c_str());
    } else if (value.is_null()) {
        // A JSON null means the value is not known, so text readers see "(unknown)" instead of
        // "null".
        std::fprintf(out, "%s%s: (unknown)\n", indent.c_str(), name.c_str());
    } else {
        // Numbers and booleans go out as JSON prints them, for example 3 or true.
        std::fprintf(out, "%s%s: %s\n", indent.c_str(), name.c_str(), value.dump().c_str());
    }
}

}  // namespace

// These are the spelled names used in both the JSON "outcome" field and the text error line. An
// unlisted value reads as internal-error, matching Severity.
std::string_view OutcomeName(ExitCode code) {
    switch (code) {
    case ExitCode::ok: return "ok";
    case ExitCode::internal: return "internal-error";
    case ExitCode::refused: return "refused";
    case ExitCode::notFound: return "not-found";
    case ExitCode::failed: return "failed";
    case ExitCode::lost: return "lost";
    case ExitCode::auditFailed: return "audit-failed";
    }
    return "internal-error";
}

void Result::Fail(ExitCode failure, std::string why) {
    // Only a strictly worse outcome replaces the one already set, so on a tie the first reason
    // stays. For example, with failed set, a later notFound is dropped and a later lost replaces
    // it.
    if (Severity(failure) <= Severity(code) && code != ExitCode::ok) return;
    code = failure;
    error = std::move(why);
}

// ordered_json keeps insertion order, so the fields come out in the order they are assigned here.
Json ResultJson(const std::string& command, const Result& result) {
    Json j = Json::object();
    j["command"] = command;
    j["outcome"] = OutcomeName(result.code);
    j["exitCode"] = int(result.code);
    j["road"] = result.phone.road == Road::none ? Json(nullptr) : Json(RoadName(result.phone.road));
    j["port"] = result.phone.port.empty() ? Json(nullptr) : Json(result.phone.port);
    j["messages"] = result.messages;
    // The command's fields are merged at the top level; a key that is already present keeps its
    // position and takes the new value.
    for (auto it = result.data.begin(); it != result.data.end(); ++it) j[it.key()] = it.value();
    // warnings appears only when there are some, and error only on a failure.
    if (!result.warnings.empty()) j["warnings"] = result.warnings;
    if (result.code != ExitCode::ok) j["error"] = result.error;
    return j;
}

// Only the road line and the data go to out; warnings and the error go to err, each prefixed with
// the command so that scripts can tell lines apart.
void PrintResult(std::FILE* out, std::FILE* err, const std::string& command, const Result& result) {
    if (result.phone.road != Road::none) {
        std::string where(RoadName(result.phone.road));
        if (!result.phone.port.empty()) where += " " + result.phone.port;
        std::fprintf(out, "phone: %s\n", where.c_str());
    }
    for (auto it = result.data.begin(); it != result.data.end(); ++it) PrintValue(out, "", it.key(), it.value());
    // Flushing out before writing anything to err keeps the fields ahead of the warnings when both
    // streams show on one terminal.
    std::fflush(out);
    for (const auto& w : result.warnings)
        std::fprintf(err, "benchory-cli %s: warning: %s\n", command.c_str(), TerminalText(w).c_str());
    if (result.code != ExitCode::ok)
        std::fprintf(err, "benchory-cli %s: %s: %s\n", command.c_str(), std::string(OutcomeName(result.code)).c_str(),
                     TerminalText(result.error).c_str());
    std::fflush(err);
}

}  // namespace benchory::cli
