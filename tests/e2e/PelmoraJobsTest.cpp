// Pelmora's three jobs and Wipora's restart on the emulated phone, driven
// through Corvane step by step as the PC program drives them: copy the
// program, start it, exchange the flag file, delete. Each job must be done
// by the time the start call returns from its pause.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "CorvaneRun.h"
#include "StationTable.h"
#include "StepResults.h"
#include "TestFiles.h"

namespace e2e {
namespace {

using benchory::stationTable;
using tavik::sim::testing::SimOptions;
using tavik::sim::testing::TavikSim;

using Words = std::array<std::uint32_t, 6>;

// Formats a value the way the client prints peek results, "0x" then eight upper-case hex digits;
// for example 0x5A5A5A5A gives "0x5A5A5A5A". The 16-byte buffer fits those 10 characters and the
// terminator.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// A ProductionParam with an FSN and recognisable bytes outside the states.
std::vector<std::uint8_t> ProductionParam(const Words& states) {
    std::vector<std::uint8_t> record(benchory::productionParamSize);
    // Each filler byte is 0x40 plus i modulo 50: byte 0 is 0x40, byte 49 is 0x71 and byte 50
    // starts again at 0x40. Any byte a job writes out of place changes the whole-record
    // comparison.
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = std::uint8_t(0x40 + i % 50);
    const std::string fsn = "TAVIK-0042";
    std::copy(fsn.begin(), fsn.end(), record.begin());
    record[fsn.size()] = 0;
    for (std::size_t i = 0; i < states.size(); ++i) benchory::StoreLe32(record.data() + stationTable[i].stateOffset, states[i]);
    return record;
}

std::vector<std::uint8_t> FlashProductionParam(const TavikSim& sim) {
    std::vector<std::uint8_t> record(benchory::productionParamSize);
    sim.readFlash(benchory::productionParamOffset, record);
    return record;
}

// Drops the leading backslash and turns the remaining backslashes into slashes, so "\\Program
// Files\\Pelmora.txt" becomes "Program Files/Pelmora.txt" under the phone root. The path must
// start with exactly one backslash.
bool OnPhone(const TavikSim& sim, const char* phonePath) {
    std::string relative = phonePath + 1;
    for (auto& c : relative) c = c == '\\' ? '/' : c;
    return std::filesystem::exists(sim.phoneRoot() / relative);
}

TEST(E2ePelmoraJobs, JobOneWritesTheFlagFileBeforeTheStartReturns) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    const Words states{0, benchory::stateToDo, benchory::stateInvalid, 0, 0, 0};
    ASSERT_TRUE(sim.writeFlash(benchory::productionParamOffset, ProductionParam(states)));
    TempDir pc;

    const ChildResult run = RunCorvane(sim, {"connect", "10000", "toce", pcPelmora, phonePelmora, "run", phonePelmora,
                                             "1", "attr", phoneFlagFile, "topc", phoneFlagFile, pc.path().string(),
                                             "delete", phoneFlagFile, "delete", phonePelmora, "uninit"});
    EXPECT_EQ(Results(run.err, "toce"), std::vector<std::string>{"1"}) << run.err;
    EXPECT_EQ(Results(run.err, "run"), std::vector<std::string>{"1"});
    const auto attr = Results(run.err, "attr");
    ASSERT_EQ(attr.size(), 1u);
    EXPECT_NE(attr[0], noSuchFile) << "the flag file must be there when the start returns\n" << sim.log();
    EXPECT_EQ(Results(run.err, "topc"), std::vector<std::string>{"1"}) << run.out;
    EXPECT_EQ(Results(run.err, "delete"), (std::vector<std::string>{"1", "1"}));

    EXPECT_EQ(ReadFile(pc.path() / "Pelmora.txt"), FlagFileText({1, 0, 0, 1, 1, 1}));
    EXPECT_FALSE(OnPhone(sim, phoneFlagFile));
    EXPECT_FALSE(OnPhone(sim, phonePelmora));
    EXPECT_FALSE(OnPhone(sim, "\\Windows\\Pelmora.txt.tmp"));
    // Waits for Pelmora to end normally before the flash is read back.
    EXPECT_TRUE(sim.waitForLog("exited with code 0")) << sim.log();
    EXPECT_TRUE(FlashProductionParam(sim) == ProductionParam(states)) << "job 1 only reads the flash";
}

// In each case the record is reset to a base that differs from every expected result, and the FTM
// word to a marker. The flag file is sent, Pelmora runs with "2", and the FTM word is peeked as
// soon as the start returns. For example, the values 1,1,0,0,1,1 give the words
// 0,0,0xFFFF0000,0xFFFF0000,0,0 with the flag clear.
TEST(E2ePelmoraJobs, JobTwoWritesTheSentStatesIntoTheFlash) {
    const struct {
        std::array<int, 6> values;
        Words words;
        std::uint32_t ftmFlag;
    } cases[] = {
        {{1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}, benchory::ftmFlagClear},
        // Neither MMI station raises the FTM flag.
        {{1, 1, 0, 0, 1, 1}, {0, 0, 0xFFFF0000, 0xFFFF0000, 0, 0}, benchory::ftmFlagClear},
        {{1, 1, 1, 1, 0, 1}, {0, 0, 0, 0, 0xFFFF0000, 0}, benchory::ftmFlagRaised},
        // A value that is neither 1 nor 0 gives no valid state and raises nothing.
        {{2, 1, 1, 1, 1, 1}, {0xFFFFFFFF, 0, 0, 0, 0, 0}, benchory::ftmFlagClear},
    };
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    TempDir pc;
    const auto flagFile = pc.path() / "Pelmora.txt";
    for (const auto& c : cases) {
        ASSERT_TRUE(sim.writeFlash(benchory::productionParamOffset,
                                   ProductionParam({0xFFFF0000, 0xFFFF0000, 0, 0, 0, 0xFFFFFFFF})));
        // Neither value that job 2 writes, so the word shows whether it ran.
        ASSERT_TRUE(sim.writeWord(benchory::ftmFlagInfoOffset, 0x5A5A5A5A));
        ASSERT_TRUE(WriteFile(flagFile, FlagFileText(c.values)));
        const ChildResult run = RunCorvane(
            sim, {"connect", "10000", "toce", pcPelmora, phonePelmora, "toce", flagFile.string(), phoneFlagFile, "run",
                  phonePelmora, "2", "peek", sim.flashImage().string(), std::to_string(benchory::ftmFlagInfoOffset),
                  "delete", phoneFlagFile, "delete", phonePelmora});
        EXPECT_EQ(Results(run.err, "toce"), (std::vector<std::string>{"1", "1"})) << run.err;
        EXPECT_EQ(Results(run.err, "run"), std::vector<std::string>{"1"});
        EXPECT_EQ(Results(run.err, "peek"), std::vector<std::string>{Hex(c.ftmFlag)})
            << "the FTM flag word must be written when the start returns\n" << sim.log();
        EXPECT_EQ(Results(run.err, "delete"), (std::vector<std::string>{"1", "1"}));
        // The whole record is compared, so the FSN and the filler bytes must come back as they
        // were; the message prints stations 0 and 4.
        EXPECT_TRUE(FlashProductionParam(sim) == ProductionParam(c.words)) << c.values[0] << c.values[4];
    }
    EXPECT_NE(sim.log().find("Write config successfully."), std::string::npos) << sim.log();
}

// Each pass uses its own sim. With flag set, job 3 runs and then Wipora; without it, Wipora runs
// alone. The status taken right after the run must show the phone down. After the boot, the phone
// must be in download mode with no RAPI when flag is set, and in normal mode with RAPI otherwise.
TEST(E2ePelmoraJobs, WiporaRestartsThePhoneIntoDownloadModeOnlyAfterJobThree) {
    for (const bool flag : {true, false}) {
        TavikSim sim;
        SimOptions options;
        // Keeps the phone down long enough that the status read straight after the run still sees
        // it off.
        options.bootDelayMs = 1500;  // long enough to see the phone down once the start returns
        ASSERT_TRUE(sim.start(options));
        std::vector<std::string> steps{"connect", "10000"};
        if (flag) {
            steps.insert(steps.end(), {"toce", pcPelmora, phonePelmora, "run", phonePelmora, "3", "peek",
                                       sim.flashImage().string(), std::to_string(benchory::downloadModeFlagOffset),
                                       "delete", phonePelmora});
        }
        steps.insert(steps.end(), {"toce", pcWipora, phoneWipora, "run", phoneWipora, "2", "attr", probeFile});
        const ChildResult run = RunCorvane(sim, steps);
        const auto down = sim.status();

        if (flag) {
            EXPECT_EQ(Results(run.err, "peek"), std::vector<std::string>{"0xFFFF0000"})
                << "the download flag must be set when the start returns\n" << sim.log();
        }
        // One run result per program started: two with job 3, one without.
        EXPECT_EQ(Results(run.err, "run"), std::vector<std::string>(flag ? 2 : 1, "1")) << run.err;
        EXPECT_EQ(Results(run.err, "attr"), std::vector<std::string>{noSuchFile})
            << "the phone dropped its client when it went down";
        EXPECT_EQ(down.at("booted"), "0") << "restarting, waiting out its boot delay";
        EXPECT_EQ(down.at("mode"), "off");

        ASSERT_TRUE(sim.waitBooted());
        const auto up = sim.status();
        EXPECT_EQ(up.at("mode"), flag ? "download" : "normal");
        EXPECT_EQ(up.at("boot-count"), "2");
        EXPECT_EQ(up.at("rapi"), flag ? "0" : "1");
        EXPECT_EQ(sim.readWord(benchory::downloadModeFlagOffset), flag ? 0xFFFF0000u : 0xFFFFFFFFu);
        EXPECT_NE(sim.log().find("Wipora: restarting the phone"), std::string::npos);

        // When no connection is expected, a 500 ms limit gives timedOut quickly; otherwise the
        // connect must succeed.
        const ChildResult again = RunCorvane(sim, {"connect", flag ? "500" : "10000"});
        EXPECT_EQ(Results(again.err, "connect"), std::vector<std::string>{flag ? timedOut : connected});
    }
}

}  // namespace
}  // namespace e2e
