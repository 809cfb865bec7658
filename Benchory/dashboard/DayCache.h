// Phones per hour of whole past days, kept a few minutes: a week's chart
// then reads only today from the database. A record that reaches the
// database late (a station's backlog sent after an outage) shows once its
// day's entry has aged out.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace benchory::dashboard {

class DayCache {
public:
    using PerStation = std::map<std::string, std::vector<long>>;  // host -> 24 counts

    explicit DayCache(std::chrono::seconds keep = std::chrono::minutes(5), std::size_t days = 400)
        : keep_(keep), limit_(days) {}

    std::optional<PerStation> Get(const std::string& day);
    void Put(const std::string& day, PerStation counts);

private:
    struct Entry {
        std::chrono::steady_clock::time_point made;
        PerStation counts;
    };
    std::chrono::seconds keep_;
    std::size_t limit_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace benchory::dashboard
