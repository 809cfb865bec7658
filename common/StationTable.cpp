/*
 * Finds a station's index in stationTable, either by its dialog list identifier or by its name
 * compared without regard to case. Both scan the entries in table order and return the first
 * match, or nothing when no entry matches.
 */
#include "StationTable.h"

#include <cctype>

namespace benchory {

std::optional<StationId> StationOfList(int listId) {
    for (std::size_t i = 0; i < stationTable.size(); ++i) {
        if (stationTable[i].listId == listId) return StationId(i);
    }
    return std::nullopt;
}

std::optional<StationId> StationOfName(std::string_view name) {
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Casting to unsigned char first keeps std::tolower defined for bytes above 0x7F.
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < stationTable.size(); ++i) {
        if (same(stationTable[i].name, name)) return StationId(i);
    }
    return std::nullopt;
}

}  // namespace benchory
