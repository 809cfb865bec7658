// Fault knobs: named integers that tests set through the control interface
// to make the phone misbehave in one precise way. Every road reads them here;
// a new knob is one more row in the table of Faults.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "rapi/RapiHost.h"

namespace tavik::sim {

struct FaultKnob {
    std::string_view name;
    std::int64_t min;
    std::int64_t max;
    std::int64_t off;  // the value that means "no fault"
    std::string_view meaning;
};

class Faults {
public:
    Faults();

    static std::span<const FaultKnob> knobs();

    // Sets a knob from its decimal text; false with the reason for an unknown
    // knob, a malformed number or a value out of the knob's range.
    bool set(std::string_view name, std::string_view value, std::string* error);

    // Every knob back to its "no fault" value.
    void clear();

    // The knob's value; the "no fault" value for an unknown name.
    std::int64_t value(std::string_view name) const;

    RapiFaults rapi() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::int64_t, std::less<>> values_;
};

}  // namespace tavik::sim
