/*
 * Caches per-station hourly counts by day string; Get erases an entry older than keep_ and misses,
 * and Put empties the whole cache once it holds limit_ days.
 */
#include "DayCache.h"

namespace benchory::dashboard {

std::optional<DayCache::PerStation> DayCache::Get(const std::string& day) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(day);
    if (it == entries_.end()) return std::nullopt;
    // steady_clock, so changes to the wall clock do not age entries.
    if (std::chrono::steady_clock::now() - it->second.made > keep_) {
        entries_.erase(it);
        return std::nullopt;
    }
    return it->second.counts;
}

void DayCache::Put(const std::string& day, PerStation counts) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= limit_) entries_.clear();  // rare: someone browsed a year of days
    entries_[day] = {std::chrono::steady_clock::now(), std::move(counts)};
}

}  // namespace benchory::dashboard
