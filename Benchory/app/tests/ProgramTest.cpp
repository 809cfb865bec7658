// The benchory program itself without a display: it tells the terminal each
// detection event and message box, and Ctrl-C ends it through close-down.
#include "ChildProgram.h"
#include "TavikSim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace benchory::dialogtest {
namespace {

namespace fs = std::filesystem;

// This environment without anything that would give the program a display
// or another phone.
std::vector<std::string> ProgramEnvironment(const fs::path& runtimeDir) {
    auto env = EnvironmentWithout(
        {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "BENCHORY_DEVICEMAP", "TAVIK_SIM_DIR"});
    env.push_back("TAVIK_SIM_DIR=" + runtimeDir.string());
    return env;
}

TEST(DialogProgram, WithoutDisplayPrintsEventsAndMessagesAndEndsOnCtrlCThroughCloseDown) {
    tavik::sim::testing::TavikSim sim;
    tavik::sim::testing::SimOptions options;
    options.mode = "calibration";
    std::string error;
    ASSERT_TRUE(sim.start(options, &error)) << error;
    ASSERT_TRUE(sim.command("fault mode-byte 1").ok);

    const fs::path program = BENCHORY_PROGRAM;
    const fs::path trace =
        program.parent_path() / ("DllEngineErrorTrace-program-test-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(trace) << "engine trace\n";

    ChildProgram benchory(program, {}, ProgramEnvironment(sim.runtimeDir()));
    ASSERT_TRUE(benchory.started());
    using namespace std::chrono_literals;
    EXPECT_TRUE(benchory.WaitForOutput("running the dialog off screen", 20s)) << benchory.output();
    EXPECT_TRUE(benchory.WaitForOutput("[detection] diagnostic port COM7, another mode", 20s)) << benchory.output();
    EXPECT_TRUE(benchory.WaitForOutput("[message] UE not entry calibration mode!(Mode = 0x01)\\t\n", 20s))
        << benchory.output();

    benchory.signal(SIGINT);
    EXPECT_EQ(benchory.WaitExit(20s), 0) << benchory.output();
    EXPECT_FALSE(fs::exists(trace)) << "close-down did not run";
    std::error_code ec;
    fs::remove(trace, ec);
}

}  // namespace
}  // namespace benchory::dialogtest
