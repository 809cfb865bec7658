// The "name=value" lines that the test clients write to standard error,
// one per step, in the order of the steps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// The values of every line "name=...", in order.
inline std::vector<std::string> Results(std::string_view err, std::string_view name) {
    std::vector<std::string> values;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string_view::npos) end = err.size();
        const std::string_view line = err.substr(start, end - start);
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=')
            values.emplace_back(line.substr(name.size() + 1));
        start = end + 1;
    }
    return values;
}

}  // namespace e2e
