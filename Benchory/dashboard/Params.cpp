/*
 * Validates the dashboard's query parameters. Each checker looks the name up through Find, which
 * treats a repeated name as an error. It then returns either a value or an error text, and the
 * fallback when the name is absent. ParseDay backs both Day and AddDays.
 */
#include "Params.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace benchory::dashboard {

namespace {

// Returns null both when the name is absent and when it repeats; only a repeat sets *error, so
// callers test the error first and error must not be null.
const std::string* Find(const QueryParams& params, const std::string& name, std::string* error) {
    const auto [first, last] = params.equal_range(name);
    if (first == last) return nullptr;
    if (std::next(first) != last) {
        *error = "'" + name + "' is given more than once";
        return nullptr;
    }
    return &first->second;
}

std::optional<std::chrono::year_month_day> ParseDay(const std::string& text) {
    // Only the fixed shape YYYY-MM-DD passes; each field must then be consumed whole by
    // from_chars.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int y = 0, m = 0, d = 0;
    auto number = [&](std::size_t at, std::size_t n, int& out) {
        const auto r = std::from_chars(text.data() + at, text.data() + at + n, out);
        return r.ec == std::errc() && r.ptr == text.data() + at + n;
    };
    if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(unsigned(m)),
                                          std::chrono::day(unsigned(d))};
    // ok() rejects days the calendar lacks, such as 2023-02-29, or month 13.
    if (!day.ok() || y < 2000 || y > 2999) return std::nullopt;
    return day;
}

}  // namespace

Checked Day(const QueryParams& params, const std::string& name, const std::string& fallback) {
    std::string error;
    const std::string* value = Find(params, name, &error);
    if (!error.empty()) return {"", error};
    if (!value) return {fallback, ""};
    if (!ParseDay(*value)) return {"", "'" + name + "' must be a day as YYYY-MM-DD (2000 to 2999)"};
    return {*value, ""};
}

Checked Integer(const QueryParams& params, const std::string& name, long low, long high, long fallback) {
    std::string error;
    const std::string* value = Find(params, name, &error);
    if (!error.empty()) return {"", error};
    // The value is rebuilt from the parsed number, so "007" comes back as "7"; from_chars takes no
    // '+' or leading space, so "+5" and " 5" fail.
    if (!value) return {std::to_string(fallback), ""};
    long n = 0;
    const auto r = std::from_chars(value->data(), value->data() + value->size(), n);
    if (r.ec != std::errc() || r.ptr != value->data() + value->size() || n < low || n > high)
        return {"", "'" + name + "' must be a whole number from " + std::to_string(low) + " to " +
                        std::to_string(high)};
    return {std::to_string(n), ""};
}

Checked OneOf(const QueryParams& params, const std::string& name, std::initializer_list<const char*> words,
              const std::string& fallback) {
    std::string error;
    const std::string* value = Find(params, name, &error);
    if (!error.empty()) return {"", error};
    if (!value) return {fallback, ""};
    std::string list;
    for (const char* w : words) {
        // The comparison is exact and case-sensitive; the word list for the error is complete only
        // when nothing matched.
        if (*value == w) return {*value, ""};
        list += (list.empty() ? "" : ", ") + std::string(w);
    }
    return {"", "'" + name + "' must be one of: " + list};
}

std::optional<std::string> Text(const QueryParams& params, const std::string& name, std::size_t limit,
                                std::string* error) {
    const std::string* value = Find(params, name, error);
    // Absent and repeated both give none; a repeat also leaves its message in *error.
    if (!value) return std::nullopt;
    if (value->size() > limit) {
        *error = "'" + name + "' must have at most " + std::to_string(limit) + " bytes";
        return std::nullopt;
    }
    return *value;
}

std::string AddDays(const std::string& day, int days) {
    const auto parsed = ParseDay(day);
    if (!parsed) return day;
    // Adding to sys_days rolls over months and years: "2024-02-28" plus 2 is "2024-03-01",
    // "2024-12-31" plus 1 is "2025-01-01", and a negative count goes back.
    const std::chrono::year_month_day next{std::chrono::sys_days(*parsed) + std::chrono::days(days)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(next.year()), unsigned(next.month()), unsigned(next.day()));
    return text;
}

}  // namespace benchory::dashboard
