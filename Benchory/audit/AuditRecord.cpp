#include "AuditRecord.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <unistd.h>

namespace benchory {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view outcomeTexts[] = {"ok", "failed", "lost"};

Json OptionalText(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    Json object = Json::object();
    for (const auto& [key, value] : pairs) object[key] = value;
    return object;
}

Json IdentityJson(const AuditIdentity& identity) {
    Json j = Json::object();
    j["fsn"] = OptionalText(identity.fsn);
    j["imei"] = OptionalText(identity.imei);
    j["btAddress"] = OptionalText(identity.btAddress);
    j["stations"] = identity.stations.empty() ? Json(nullptr) : Pairs(identity.stations);
    return j;
}

// The readers below never throw: a field of the wrong type makes the line
// count as damaged.
bool ReadText(const Json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get_ref<const std::string&>();
    return true;
}

bool ReadOptionalText(const Json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get_ref<const std::string&>();
    return true;
}

bool ReadPairs(const Json& value, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    if (value.is_null()) return true;
    if (!value.is_object()) return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it.value().is_string()) return false;
        out.emplace_back(it.key(), it.value().get_ref<const std::string&>());
    }
    return true;
}

bool ReadIdentity(const Json& object, const char* key, AuditIdentity& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return false;
    auto stations = it->find("stations");
    return ReadOptionalText(*it, "fsn", out.fsn) && ReadOptionalText(*it, "imei", out.imei) &&
           ReadOptionalText(*it, "btAddress", out.btAddress) &&
           (stations == it->end() || ReadPairs(*stations, out.stations));
}

}  // namespace

std::string_view AuditOutcomeText(AuditOutcome outcome) { return outcomeTexts[std::size_t(outcome)]; }

std::optional<AuditOutcome> AuditOutcomeFromText(std::string_view text) {
    for (std::size_t i = 0; i < std::size(outcomeTexts); ++i)
        if (outcomeTexts[i] == text) return AuditOutcome(i);
    return std::nullopt;
}

std::string AuditRecordToJson(const AuditRecord& record) {
    Json j = Json::object();
    j["time"] = record.time;
    j["host"] = record.host;
    j["source"] = record.source;
    j["road"] = record.road;
    j["port"] = record.port;
    j["operation"] = record.operation;
    j["written"] = Pairs(record.written);
    j["before"] = IdentityJson(record.before);
    j["after"] = IdentityJson(record.after);
    j["outcome"] = AuditOutcomeText(record.outcome);
    j["messages"] = record.messages;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<AuditRecord> AuditRecordFromJson(std::string_view line) {
    const Json j = Json::parse(line.begin(), line.end(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    AuditRecord r;
    std::string outcome;
    auto written = j.find("written");
    auto messages = j.find("messages");
    if (!ReadText(j, "time", r.time) || !ReadText(j, "host", r.host) || !ReadText(j, "source", r.source) ||
        !ReadText(j, "road", r.road) || !ReadText(j, "port", r.port) || !ReadText(j, "operation", r.operation) ||
        written == j.end() || !ReadPairs(*written, r.written) || !ReadIdentity(j, "before", r.before) ||
        !ReadIdentity(j, "after", r.after) || !ReadText(j, "outcome", outcome) || messages == j.end() ||
        !messages->is_array())
        return std::nullopt;
    auto parsedOutcome = AuditOutcomeFromText(outcome);
    if (!parsedOutcome) return std::nullopt;
    r.outcome = *parsedOutcome;
    for (const auto& m : *messages) {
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
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

}  // namespace benchory
