// benchory-tour against a real emulated phone: a good phone is taken through
// the whole pass and ends up holding what was typed; a failing one ends the
// tour with exit code 1, never with a pass that looks complete.
#include "TavikSim.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using tavik::sim::testing::SimOptions;
using tavik::sim::testing::TavikSim;
namespace fs = std::filesystem;

struct TourResult {
    int exitCode = -1;
    std::string output;
};

// Runs the tour with its standard output captured; no shell in between.
TourResult RunTour(const fs::path& backups) {
    TourResult run;
    int out[2];
    if (pipe(out) != 0) return run;
    const std::string program = BENCHORY_TOUR, folder = backups.string();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(program.c_str(), program.c_str(), folder.c_str(), "20", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

// Each text in turn, each after the one before; the first one missing, or "".
std::string FirstMissingInOrder(const std::string& output, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const auto& text : texts) {
        const size_t found = output.find(text, at);
        if (found == std::string::npos) return text;
        at = found + text.size();
    }
    return "";
}

class TourRun : public testing::Test {
protected:
    void SetUp() override {
        SimOptions options;
        options.mode = "calibration";
        std::string error;
        ASSERT_TRUE(sim.start(options, &error)) << error;
        sim.exportRuntimeDir();
        unsetenv("BENCHORY_DEVICEMAP");
        backups = sim.runtimeDir() / "backups";
    }

    TavikSim sim;
    fs::path backups;
};

TEST_F(TourRun, GoodPhoneGoesThroughTheWholePass) {
    const TourResult run = RunTour(backups);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string missing = FirstMissingInOrder(
        run.output, {"[detection] diagnostic port COM7, calibration mode",
                     "[message]  Reset FTM State ok!\\t", "[message]  Read FSN ok!\\t",
                     "[message]  Set FTM State ok!\\t", "[message]  Write BT Addr ok!\\t",
                     "read: FSN \"TVK24B0000123\"", "[folder]   Select Directory:", ".ime",
                     "[folder]   Select Directory:", ".pat", "[folder]   Select Directory:", ".rad",
                     "[question] UE will entry download mode and restart the phone.\\r\\nAre you sure to set?\\t",
                     "[answer]   Yes", "[detection] no phone", "Production pass complete"});
    EXPECT_EQ(missing, "") << run.output;
    EXPECT_EQ(run.output.find("!!"), std::string::npos) << run.output;

    // What the tour did is on the phone, not only in its output.
    auto dump = sim.dump();
    EXPECT_EQ(dump["fsn"], "TVK24B0000123");
    EXPECT_EQ(dump["bt-addr"], "0011229e8b40");
    EXPECT_EQ(dump["imei"].substr(0, 14), "35693803564380");
    EXPECT_TRUE(sim.waitBooted());
    EXPECT_EQ(sim.status()["mode"], "download");
}

TEST_F(TourRun, FailingPhoneStopsTheTourWithExitCodeOne) {
    ASSERT_TRUE(sim.command("fault fail-nv-link 1").ok);
    const TourResult run = RunTour(backups);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(FirstMissingInOrder(run.output, {"[message]  Reset FTM State error!\\t", "!! expected the messages:",
                                               "Production pass FAILED"}),
              "")
        << run.output;
    EXPECT_EQ(run.output.find("== All six stations Done"), std::string::npos) << run.output;
}

}  // namespace
