// The page script and style sheet, built into the program so the dashboard
// needs nothing from outside (a factory network has no internet).
#pragma once

#include <string_view>

namespace benchory::dashboard {

extern const std::string_view dashboardScript;
extern const std::string_view dashboardStyle;

}  // namespace benchory::dashboard
