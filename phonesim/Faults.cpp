/*
 * Holds the fault knob table and this process's knob values. set checks the text against a table
 * row's range before storing it under the mutex, and clear resets every knob to its off value.
 * value falls back to the table's off value for a name missing from the map, and rapi packs the
 * four remote-API knobs into one RapiFaults.
 */
#include "Faults.h"

#include <array>
#include <charconv>
#include <limits>

namespace tavik::sim {
namespace {

// Serves as the practical "no upper limit" for fail-write-after.
constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();

// Rows are name, min, max, off, meaning. The count 17 must grow with each new row, since more
// initializers than that fail to compile. Where off is -1, 0 is a real fault: fail-write-after 0
// fails at the first byte, and mode-byte 0 answers byte 0.
constexpr std::array<FaultKnob, 17> knobTable{{
    // The remote API and the device programs.
    {"refuse-start", 0, 1, 0, "program starts fail with access denied"},
    {"refuse-delete", 0, 1, 0, "file deletions fail with access denied"},
    {"fail-write-after", -1, maxInt, -1, "a file write fails after this many bytes of one file"},
    {"drop-connection", 0, 1, 0, "the remote-API server drops the connection at the next request"},
    {"slow-program", 0, 600000, 0, "device programs start this many milliseconds late"},
    // The diagnostic port.
    {"refuse-tat", 0, 1, 0, "the TAT handshake never succeeds"},
    {"refuse-at", 0, 1, 0, "the AT command handshake never succeeds"},
    {"mode-byte", -1, 255, -1, "the mode query answers this byte instead of calibration mode"},
    {"no-reply", 0, 1, 0, "the port acts on commands but sends nothing"},
    {"garbage", 0, 1, 0, "everything the port sends arrives as noise"},
    {"pace-115200", 0, 1, 0, "the port sends no faster than 115200 baud"},
    // The NV and engine traffic on the diagnostic port.
    {"ping-after", 0, 1000000, 0, "the first N engine pings of each engine connection answer not ready"},
    {"fail-nv-link", 0, 1, 0, "NV connections are refused"},
    {"fail-nv-transfer", 0, 1000000, 0, "the N-th transfer of each NV connection fails (0: none)"},
    {"fail-engine-close", 0, 1, 0, "the engine close is answered with a failure"},
    {"read-only-record", 0, 4, 0,
     "writes of this record are refused: 1 FTMFlagInfo, 2 ProductionParam, 3 BTAddrInfo, 4 download flag"},
    {"drop-line", 0, 1, 0, "the line drops in the middle of every NV or engine read or write"},
}};

// Linear search over the table; nullptr for an unknown name.
const FaultKnob* FindKnob(std::string_view name) {
    for (const auto& knob : knobTable) {
        if (knob.name == name) return &knob;
    }
    return nullptr;
}

}  // namespace

// Seeds the map with every knob, so value normally finds each name there.
Faults::Faults() { clear(); }

std::span<const FaultKnob> Faults::knobs() { return knobTable; }

// Checks run in order (name, number, range), and any failure leaves the map unchanged; the reason
// is written only when error is non-null.
bool Faults::set(std::string_view name, std::string_view text, std::string* error) {
    const FaultKnob* knob = FindKnob(name);
    if (!knob) {
        if (error) *error = "unknown fault '" + std::string(name) + "'";
        return false;
    }
    std::int64_t value = 0;
    // from_chars takes a leading '-' but no '+' or spaces, and reports overflow as an error code.
    // The end check rejects trailing text: for "5x", end stops at 'x'.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        if (error) *error = "fault " + std::string(name) + ": not a number: '" + std::string(text) + "'";
        return false;
    }
    // For example, mode-byte "256" is refused as above 255, while "-1" is accepted and turns that
    // fault off.
    if (value < knob->min || value > knob->max) {
        if (error) {
            *error = "fault " + std::string(name) + ": value out of range " +
                     std::to_string(knob->min) + " to " + std::to_string(knob->max);
        }
        return false;
    }
    // Only the store needs the lock; validation reads the constant table.
    std::lock_guard lock(mutex_);
    values_[std::string(name)] = value;
    return true;
}

void Faults::clear() {
    std::lock_guard lock(mutex_);
    values_.clear();
    for (const auto& knob : knobTable) values_[std::string(knob.name)] = knob.off;
}

// Unknown names get 0, since FindKnob finds no row.
std::int64_t Faults::value(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it != values_.end()) return it->second;
    const FaultKnob* knob = FindKnob(name);
    return knob ? knob->off : 0;
}

// Each value call locks on its own, so a set running alongside can land between two reads of this
// snapshot.
RapiFaults Faults::rapi() const {
    RapiFaults faults;
    faults.refuseProgramStart = value("refuse-start") != 0;
    faults.refuseDeletion = value("refuse-delete") != 0;
    faults.failWriteAfterBytes = value("fail-write-after");
    faults.dropConnection = value("drop-connection") != 0;
    return faults;
}

}  // namespace tavik::sim
