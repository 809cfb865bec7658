// The pages' query parameters, checked before any query runs: a bad value is
// a clear 400 answer, never a database error.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace benchory::dashboard {

using QueryParams = std::multimap<std::string, std::string>;

// The value of one parameter, or what is wrong with it.
struct Checked {
    std::string value;
    std::string error;  // empty when the value is good
};

// A calendar day YYYY-MM-DD between 2000 and 2999; fallback when absent.
Checked Day(const QueryParams& params, const std::string& name, const std::string& fallback);
// An integer in [low, high]; fallback when absent.
Checked Integer(const QueryParams& params, const std::string& name, long low, long high, long fallback);
// One of the given words; fallback when absent.
Checked OneOf(const QueryParams& params, const std::string& name, std::initializer_list<const char*> words,
              const std::string& fallback);
// Free text of at most limit bytes; none when absent. (The text is only ever a query parameter.)
std::optional<std::string> Text(const QueryParams& params, const std::string& name, std::size_t limit,
                                std::string* error);

// The day after (or n days after) a valid day.
std::string AddDays(const std::string& day, int days);

}  // namespace benchory::dashboard
