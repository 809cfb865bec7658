// Benchory's own exchanges on the real emulator's diagnostic port: finding it
// in the device map, the mode query, the TAT and AT command handshakes under
// each of the port's fault knobs, and the restart command.
#include <chrono>
#include <optional>
#include <thread>

#include "DiagPhone.h"
#include "DiagnosticPort.h"

namespace e2e::diag {
namespace {

using namespace std::chrono_literals;

// Polls the device map until the port is there (or gone); false at the deadline.
bool WaitForPort(bool present) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::string name;
        if ((benchory::FindDiagnosticPort(name) == 1) == present) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

class DiagE2eSerialNormalBoot : public DiagPhoneTest {
    tavik::sim::testing::SimOptions Options() const override { return {}; }
};

TEST_F(DiagE2eSerialNormalBoot, ThePortIsListedOnlyWhileACalibrationBootIsPluggedIn) {
    std::string name = "untouched";
    EXPECT_EQ(benchory::FindDiagnosticPort(name), 0) << "a normal boot shows no diagnostic port";
    EXPECT_EQ(name, "untouched");

    ASSERT_TRUE(sim.command("mode calibration").ok);
    ASSERT_TRUE(sim.waitBooted());
    ASSERT_EQ(benchory::FindDiagnosticPort(name), 1);
    EXPECT_EQ(name, "COM7");

    ASSERT_TRUE(sim.command("unplug").ok);
    EXPECT_EQ(benchory::FindDiagnosticPort(name), 0);
    std::uint8_t mode = 0;
    EXPECT_FALSE(benchory::QueryPhoneMode("COM7", mode)) << "an unplugged port cannot be opened";

    ASSERT_TRUE(sim.command("plug").ok);
    EXPECT_EQ(benchory::FindDiagnosticPort(name), 1);
    EXPECT_TRUE(benchory::QueryPhoneMode(name, mode));
    EXPECT_EQ(mode, 0xC0);
}

struct PortKnobCase {
    const char* knob;  // nullptr: no fault
    int value;
    bool tat;
    bool at;
    std::optional<std::uint8_t> mode;  // the mode byte read, or no well-formed reply
};

void PrintTo(const PortKnobCase& c, std::ostream* os) { *os << (c.knob ? c.knob : "none"); }

class DiagE2eSerialKnobs : public DiagPhoneTest, public ::testing::WithParamInterface<PortKnobCase> {};

// Every exchange ends within its own deadline: a knob gives a failure, never a
// hang, and touches only the exchange it is meant for.
TEST_P(DiagE2eSerialKnobs, HandshakesAndModeQueryFollowTheKnob) {
    const auto& c = GetParam();
    if (c.knob) {
        ASSERT_TRUE(Fault(c.knob, c.value));
    }

    EXPECT_EQ(benchory::EnterTatMode(port(), 5), c.tat);
    std::uint8_t mode = 0x5A;
    EXPECT_EQ(benchory::QueryPhoneMode(port(), mode), c.mode.has_value());
    EXPECT_EQ(mode, c.mode.value_or(0x5A)) << "the mode byte is set only by a well-formed reply";
    // The button allows 25 seconds; a few are plenty for a phone that answers.
    EXPECT_EQ(benchory::EnterAtCmdMode(port(), 3), c.at);

    const auto status = sim.status();
    EXPECT_EQ(status.at("diag-link"), c.at ? "at" : c.tat ? "tat" : "diagnostic");
}

INSTANTIATE_TEST_SUITE_P(
    Port, DiagE2eSerialKnobs,
    ::testing::Values(PortKnobCase{nullptr, 0, true, true, 0xC0},
                      PortKnobCase{"refuse-tat", 1, false, true, 0xC0},
                      PortKnobCase{"refuse-at", 1, true, false, 0xC0},
                      PortKnobCase{"mode-byte", 0x12, true, true, 0x12},
                      PortKnobCase{"no-reply", 1, false, false, std::nullopt},
                      PortKnobCase{"garbage", 1, false, false, std::nullopt}),
    [](const auto& info) {
        std::string name = info.param.knob ? info.param.knob : "none";
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

class DiagE2eSerialRestart : public DiagPhoneTest {
    tavik::sim::testing::SimOptions Options() const override {
        auto options = DiagPhoneTest::Options();
        options.bootDelayMs = 600;  // long enough to see the port gone
        return options;
    }
};

TEST_F(DiagE2eSerialRestart, RestartPhoneMakesThePhoneGoAndComeBack) {
    ASSERT_EQ(sim.status()["boot-count"], "1");
    ASSERT_TRUE(benchory::RestartPhone(port()));
    EXPECT_TRUE(WaitForPort(false)) << "the port goes while the phone restarts";
    EXPECT_TRUE(WaitForPort(true)) << "and comes back after the boot";
    ASSERT_TRUE(sim.waitBooted());
    EXPECT_EQ(sim.status()["boot-count"], "2");
    EXPECT_EQ(LogLines("restart requested on the diagnostic port"), 1);
    std::uint8_t mode = 0;
    EXPECT_TRUE(benchory::QueryPhoneMode(port(), mode));
    EXPECT_EQ(mode, 0xC0);
}

}  // namespace
}  // namespace e2e::diag
