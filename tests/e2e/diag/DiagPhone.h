// A real tavik-sim in calibration mode for the diagnostic road's tests. The
// test process takes the emulator's runtime folder as its own, so Benchory's
// serial code, Kelmar and the engine find the phone's port in its device map
// exactly as they would in the station program.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TavikSim.h"

namespace e2e::diag {

using Bytes = std::vector<std::uint8_t>;

class DiagPhoneTest : public ::testing::Test {
protected:
    void SetUp() override;

    // How the phone starts; a fixture that needs another boot overrides it.
    virtual tavik::sim::testing::SimOptions Options() const;

    // Sets a fault knob through the control interface, as an operator does.
    bool Fault(std::string_view name, long long value) const;

    // The flash image, read and written behind the phone's back.
    Bytes Flash(std::uint32_t offset, std::size_t size) const;
    void PutFlash(std::uint32_t offset, const Bytes& bytes) const;
    Bytes Group(std::uint32_t group) const;
    void PutGroup(std::uint32_t group, const Bytes& bytes) const;

    // How many lines of the phone's log hold text.
    int LogLines(std::string_view text) const;

    const char* port() const { return port_.c_str(); }

    tavik::sim::testing::TavikSim sim;

private:
    std::string port_;
};

// size bytes that differ with seed and cross the frame marker and escape bytes.
Bytes Pattern(std::size_t size, std::uint8_t seed);

}  // namespace e2e::diag
