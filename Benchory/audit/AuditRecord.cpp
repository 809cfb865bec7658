/*
 * Converts audit records to and from one line of JSON, along with the byte helpers this needs. A
 * field value that is not UTF-8 is written as an object of hex digits plus an erased flag, and is
 * read back to exactly the same bytes. The readers return false or nothing instead of throwing, so
 * a malformed line yields no record. AuditTimeNow gives the millisecond UTC stamp records carry.
 */
#include "AuditRecord.h"

#include "AuditJson.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <unistd.h>

namespace benchory {

namespace {

using Json = nlohmann::ordered_json;

// The order must follow AuditOutcome's enumerators: the text is looked up by enum value, and the
// index found is cast back to it.
constexpr std::string_view outcomeTexts[] = {"ok", "failed", "lost", "pending"};

Json OptionalText(const std::optional<std::string>& text) { return text ? AuditFieldJson(*text) : Json(nullptr); }

Json Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    Json object = Json::object();
    for (const auto& [key, value] : pairs) object[key] = AuditFieldJson(value);
    return object;
}

// Stations count here, unlike in AuditKeysOf; only an identity with something known is written.
bool Known(const AuditIdentity& identity) {
    return identity.fsn || identity.imei || identity.btAddress || !identity.stations.empty();
}

Json IdentityJson(const AuditIdentity& identity) {
    Json j = Json::object();
    j["fsn"] = OptionalText(identity.fsn);
    j["imei"] = OptionalText(identity.imei);
    j["btAddress"] = OptionalText(identity.btAddress);
    // Empty stations become null, which ReadPairs reads back as an empty list.
    j["stations"] = identity.stations.empty() ? Json(nullptr) : Pairs(identity.stations);
    return j;
}

// The readers below never throw: a field of the wrong type makes the line
// count as damaged.
int HexDigit(char c) {
    // Accepts upper case too, though HexBytes writes lower case; -1 rejects the whole field.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ReadText(const Json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get_ref<const std::string&>();
    return true;
}

bool ReadOptionalText(const Json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    // A missing key and null both mean the value is unknown.
    if (it == object.end() || it->is_null()) {
        out.reset();
        return true;
    }
    auto field = AuditFieldFromJson(*it);
    if (!field) return false;
    out = std::move(*field);
    return true;
}

bool ReadPairs(const Json& value, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    // ordered_json keeps the object's keys in file order, so the stations keep their table order.
    if (value.is_null()) return true;
    if (!value.is_object()) return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto field = AuditFieldFromJson(it.value());
        if (!field) return false;
        out.emplace_back(it.key(), std::move(*field));
    }
    return true;
}

// A missing identity is one of which nothing was read.
bool ReadIdentity(const Json& object, const char* key, AuditIdentity& out) {
    auto it = object.find(key);
    if (it == object.end()) {
        // A missing identity is reset to nothing known.
        out = {};
        return true;
    }
    if (!it->is_object()) return false;
    auto stations = it->find("stations");
    return ReadOptionalText(*it, "fsn", out.fsn) && ReadOptionalText(*it, "imei", out.imei) &&
           ReadOptionalText(*it, "btAddress", out.btAddress) &&
           (stations == it->end() || ReadPairs(*stations, out.stations));
}

bool ReadLastRead(const Json& object, AuditRecord& r) {
    auto it = object.find("lastRead");
    // Absent and null stay distinct: absent clears reportsLastRead, while null sets it with no
    // reading.
    r.reportsLastRead = it != object.end();
    r.lastRead.reset();
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    AuditReading reading;
    // The lastRead object holds time and the identity fields side by side, so the identity is read
    // from that same object.
    if (!ReadText(*it, "time", reading.time) || !ReadIdentity(object, "lastRead", reading.identity)) return false;
    r.lastRead = std::move(reading);
    return true;
}

}  // namespace

Json AuditFieldJson(std::string_view bytes) {
    // A 64-byte erased field becomes {"hex": 128 'f' digits, "erased": true}.
    if (IsUtf8Text(bytes)) return Json(std::string(bytes));
    Json j = Json::object();
    j["hex"] = HexBytes(bytes);
    j["erased"] = IsErasedField(bytes);
    return j;
}

std::optional<std::string> AuditFieldFromJson(const Json& value) {
    // The erased flag is not read back; the bytes come from the hex digits alone.
    if (value.is_string()) return value.get_ref<const std::string&>();
    if (!value.is_object()) return std::nullopt;
    auto hex = value.find("hex");
    if (hex == value.end() || !hex->is_string()) return std::nullopt;
    const auto& digits = hex->get_ref<const std::string&>();
    if (digits.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = HexDigit(digits[i]), low = HexDigit(digits[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // "ff" gives 15*16+15 = 255, that is, byte 0xFF.
        bytes.push_back(char(high * 16 + low));
    }
    return bytes;
}

bool IsUtf8Text(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        char32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the bytes is not text.
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // E2 82 AC builds 0x2, then 0x82, then 0x20AC, which is at least 0x800 and so
            // accepted.
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not text.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool IsErasedField(std::string_view bytes) {
    // Empty bytes are not an erased field.
    if (bytes.empty()) return false;
    for (char c : bytes)
        if (static_cast<unsigned char>(c) != 0xFF) return false;
    return true;
}

std::string HexBytes(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // High nibble first: 0xA5 gives "a5".
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0x0F]);
    }
    return hex;
}

std::string_view AuditOutcomeText(AuditOutcome outcome) { return outcomeTexts[std::size_t(outcome)]; }

std::optional<AuditOutcome> AuditOutcomeFromText(std::string_view text) {
    for (std::size_t i = 0; i < std::size(outcomeTexts); ++i)
        if (outcomeTexts[i] == text) return AuditOutcome(i);
    return std::nullopt;
}

std::string AuditRecordToJson(const AuditRecord& record) {
    Json j = Json::object();
    // id and writeId are omitted when empty, and the reader treats both as optional, so old-log
    // records round-trip.
    if (!record.id.empty()) j["id"] = record.id;
    j["time"] = record.time;
    j["host"] = record.host;
    j["source"] = record.source;
    j["road"] = record.road;
    j["port"] = record.port;
    j["operation"] = record.operation;
    if (!record.writeId.empty()) j["writeId"] = record.writeId;
    // written is always present, as {} when empty, because the reader requires it.
    j["written"] = Pairs(record.written);
    // Only what was read from the phone is stated about it.
    if (Known(record.before)) j["before"] = IdentityJson(record.before);
    if (Known(record.after)) j["after"] = IdentityJson(record.after);
    if (record.reportsLastRead) {
        if (record.lastRead) {
            Json lastRead = Json::object();
            lastRead["time"] = record.lastRead->time;
            const Json identity = IdentityJson(record.lastRead->identity);
            for (auto it = identity.begin(); it != identity.end(); ++it) lastRead[it.key()] = it.value();
            j["lastRead"] = lastRead;
        } else {
            j["lastRead"] = nullptr;
        }
    }
    j["outcome"] = AuditOutcomeText(record.outcome);
    j["messages"] = record.messages;
    // Indent -1 keeps the record on one line. The replace handler substitutes U+FFFD for invalid
    // UTF-8 in fields not passed through AuditFieldJson, such as messages, instead of throwing.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<AuditRecord> AuditRecordFromJson(std::string_view line) {
    // With exceptions off, a parse error yields a discarded value, which is not an object.
    const Json j = Json::parse(line.begin(), line.end(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    AuditRecord r;
    std::string outcome;
    auto written = j.find("written");
    auto messages = j.find("messages");
    // Required: time, host, source, road, port, operation, written, outcome and messages.
    // Optional: id, writeId, lastRead, before and after.
    if ((j.contains("id") && !ReadText(j, "id", r.id)) || !ReadText(j, "time", r.time) || !ReadText(j, "host", r.host) || !ReadText(j, "source", r.source) ||
        !ReadText(j, "road", r.road) || !ReadText(j, "port", r.port) || !ReadText(j, "operation", r.operation) ||
        (j.contains("writeId") && !ReadText(j, "writeId", r.writeId)) || !ReadLastRead(j, r) || written == j.end() || !ReadPairs(*written, r.written) || !ReadIdentity(j, "before", r.before) ||
        !ReadIdentity(j, "after", r.after) || !ReadText(j, "outcome", outcome) || messages == j.end() ||
        !messages->is_array())
        return std::nullopt;
    auto parsedOutcome = AuditOutcomeFromText(outcome);
    if (!parsedOutcome) return std::nullopt;
    r.outcome = *parsedOutcome;
    for (const auto& m : *messages) {
        // One non-string message rejects the whole line.
        if (!m.is_string()) return std::nullopt;
        r.messages.push_back(m.get_ref<const std::string&>());
    }
    return r;
}

std::string AuditTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Milliseconds are cut from the nanoseconds, so 123456789 ns gives ".123Z" after the 19
    // characters from strftime.
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

}  // namespace benchory
