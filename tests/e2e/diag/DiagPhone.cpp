/*
 * Starts a tavik-sim emulator for each test and makes its runtime folder the process's own, so the
 * PC libraries find the phone through the device map. When the phone boots in calibration mode, it
 * also records the diagnostic port. The helpers then act on the emulator directly: fault knobs go
 * through its command channel, flash reads and writes go straight to the image, group reads look
 * up group offsets in the NV layout, and log checks count matching lines. SetUp must run first,
 * since every helper uses the started sim.
 */
#include "DiagPhone.h"

#include <cstdlib>
#include <sstream>

#include "DiagnosticPort.h"
#include "NvLayout.h"

namespace e2e::diag {

tavik::sim::testing::SimOptions DiagPhoneTest::Options() const {
    tavik::sim::testing::SimOptions options;
    options.mode = "calibration";
    return options;
}

void DiagPhoneTest::SetUp() {
    std::string error;
    ASSERT_TRUE(sim.start(Options(), &error)) << error;
    // The runtime folder alone must lead every PC library to the phone.
    ::unsetenv("BENCHORY_DEVICEMAP");
    sim.exportRuntimeDir();
    // Only a calibration boot lists the port, so a fixture whose Options boots normally keeps
    // port_ empty.
    if (Options().mode == "calibration") {
        ASSERT_EQ(benchory::FindDiagnosticPort(port_), 1) << sim.log();
    }
}

bool DiagPhoneTest::Fault(std::string_view name, long long value) const {
    return sim.command("fault " + std::string(name) + " " + std::to_string(value)).ok;
}

Bytes DiagPhoneTest::Flash(std::uint32_t offset, std::size_t size) const {
    Bytes bytes(size);
    EXPECT_TRUE(sim.readFlash(offset, bytes));
    return bytes;
}

void DiagPhoneTest::PutFlash(std::uint32_t offset, const Bytes& bytes) const {
    EXPECT_TRUE(sim.writeFlash(offset, bytes));
}

Bytes DiagPhoneTest::Group(std::uint32_t group) const {
    const auto place = *tavik::sim::nv::GroupPlace(group);
    return Flash(place.offset, place.size);
}

void DiagPhoneTest::PutGroup(std::uint32_t group, const Bytes& bytes) const {
    PutFlash(tavik::sim::nv::GroupPlace(group)->offset, bytes);
}

// Counts lines, not occurrences: a line holding text twice adds one.
int DiagPhoneTest::LogLines(std::string_view text) const {
    std::istringstream log(sim.log());
    int count = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find(text) != std::string::npos) ++count;
    }
    return count;
}

Bytes Pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    // The step of 13 wraps modulo 256; seed 0x70 gives 0x70, 0x7D, 0x8A, and so on.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(seed + 13 * i);
    return bytes;
}

}  // namespace e2e::diag
