// Benchory's four device-program operations against a running tavik-sim,
// each run in a program of its own that sits in a program folder of its own
// with Pelmora.exe and Wipora.exe, as the installed program does: the
// operations look beside their executable for the programs and put the PC
// copy of the flag file there, so each test needs a folder to itself.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>

#include "CorvaneRun.h"
#include "StationTable.h"
#include "StepResults.h"
#include "TestFiles.h"

namespace e2e {
namespace {

using benchory::stationTable;
using tavik::sim::testing::TavikSim;

// The name the client's copy gets in each test's bin folder; Stations() runs it from there, so the
// operations find Pelmora.exe, Wipora.exe and the flag file beside it.
constexpr const char* clientName = "e2e_station_client";

// Returns the single value a run reported under this name. If there are no values or several, it
// returns a text such as "(0 results)" or "(2 results)". That text never equals an expected value,
// so a missing or repeated step fails the comparison and shows its count.
std::string One(const ChildResult& run, std::string_view name) {
    const auto values = Results(run.err, name);
    return values.size() == 1 ? values[0] : "(" + std::to_string(values.size()) + " results)";
}

// Counts the places where part occurs, overlapping ones included, because each search restarts one
// byte after the last hit; for "aaa" and "aa" the count is 2. It is used on the sim log to count
// program starts.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Each test gets a started sim and a fresh temporary folder whose bin subfolder holds the client,
// Pelmora.exe and Wipora.exe. TempDir removes that folder when the fixture ends.
class E2eDevicePrograms : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test talks to a phone
        // that did not start.
        ASSERT_TRUE(sim.start());
        folder = dir.path() / "bin";
        std::filesystem::create_directory(folder);
        // copy_file with default options throws if the target exists; that is harmless here
        // because the folder is new for every test.
        std::filesystem::copy_file(STATION_CLIENT, folder / clientName);
        std::filesystem::copy_file(pcPelmora, folder / "Pelmora.exe");
        std::filesystem::copy_file(pcWipora, folder / "Wipora.exe");
    }

    // Runs the operations; logSince() then shows only what they did.
    ChildResult Stations(std::vector<std::string> args) {
        // Records the log's length before the run, so logSince() returns only the lines this run
        // added; this relies on the sim log only growing.
        logMark = sim.log().size();
        // argv[0] is the copied client, so the operations look in its folder and not beside the
        // built client.
        args.insert(args.begin(), (folder / clientName).string());
        return RunChild(args, {PhoneEnvironment(sim)});
    }
    // substr throws out_of_range if the log ever became shorter than the mark.
    std::string logSince() const { return sim.log().substr(logMark); }

    // Maps a file name to its host file under the sim's phone root, in the same Program Files
    // folder that phonePelmora and phoneFlagFile name.
    std::filesystem::path OnPhone(const std::string& name) const {
        return sim.phoneRoot() / "Program Files" / name;
    }

    // Builds a zero-filled ProductionParam record with the FSN "TAVIK-0042" at its start, so a
    // zero byte follows it. Each of the six words is stored little-endian at its station's
    // stateOffset, in stationTable order, and the record is then written to flash.
    void SeedStates(const std::array<std::uint32_t, 6>& words) {
        std::array<std::uint8_t, benchory::productionParamSize> record{};
        const std::string fsn = "TAVIK-0042";
        std::copy(fsn.begin(), fsn.end(), record.begin());
        for (std::size_t i = 0; i < words.size(); ++i) benchory::StoreLe32(record.data() + stationTable[i].stateOffset, words[i]);
        // An ASSERT inside a void helper only returns from the helper; the calling test carries
        // on.
        ASSERT_TRUE(sim.writeFlash(benchory::productionParamOffset, record));
    }

    TavikSim sim;
    TempDir dir;
    std::filesystem::path folder;
    std::size_t logMark = 0;
};

TEST_F(E2eDevicePrograms, ReadShowsTheFlashStatesAndRemovesThePcCopyEvenWhenThePhoneKeepsItsFiles) {
    SeedStates({0, benchory::stateToDo, benchory::stateInvalid, 0, benchory::stateToDo, 0});
    for (const bool refuseDelete : {false, true}) {
        SCOPED_TRACE(refuseDelete ? "phone refuses deletions" : "phone deletes");
        // The first pass clears faults; the second makes the phone refuse every deletion.
        ASSERT_TRUE(sim.command(refuseDelete ? "fault refuse-delete 1" : "fault clear").ok);
        const ChildResult run = Stations({"--connect", "10000", "--lists", "0,1,-1,0,1,0", "read"});
        EXPECT_EQ(One(run, "read"), "1") << run.err << logSince();
        EXPECT_EQ(One(run, "lists"), "1,0,0,1,0,1");
        EXPECT_EQ(One(run, "words"), "0x00000000,0xFFFF0000,0xFFFF0000,0x00000000,0xFFFF0000,0x00000000");
        // "0 1" means the wait depth is back to 0 and the wait cursor was used once, for the whole
        // run.
        EXPECT_EQ(One(run, "wait"), "0 1") << "the wait cursor for the whole run, ended";
        EXPECT_EQ(One(run, "messages"), "0");
        EXPECT_EQ(run.status, 0);
        // The PC copy of the flag file goes in both passes. The phone's files stay only in the
        // pass where the phone refuses deletions.
        EXPECT_FALSE(std::filesystem::exists(folder / "Pelmora.txt"));
        EXPECT_EQ(std::filesystem::exists(OnPhone("Pelmora.txt")), refuseDelete);
        EXPECT_EQ(std::filesystem::exists(OnPhone("Pelmora.exe")), refuseDelete);
    }
}

TEST_F(E2eDevicePrograms, WriteSendsTheListsAsTheyAreAndAnUnselectedListAsToDo) {
    SeedStates({0, 0, 0, 0, 0, 0});
    // Set first, so the ftm-flag value in the dump shows what the write left there.
    ASSERT_TRUE(sim.writeWord(benchory::ftmFlagInfoOffset, benchory::ftmFlagClear));
    const ChildResult run = Stations({"--connect", "10000", "--lists", "1,-1,0,1,1,-1", "write", "read"});
    EXPECT_EQ(One(run, "write"), "1") << run.err << logSince();
    EXPECT_EQ(One(run, "read"), "1");
    // Each operation reports its own lists line, so back() is the one after the final read.
    EXPECT_EQ(Results(run.err, "lists").back(), "1,0,0,1,1,0");

    const auto dump = sim.dump();
    const char* expected[] = {"0x00000000", "0xFFFF0000", "0xFFFF0000", "0x00000000", "0x00000000", "0xFFFF0000"};
    for (std::size_t i = 0; i < stationTable.size(); ++i)
        EXPECT_EQ(dump.at("state." + std::string(stationTable[i].name)), expected[i]) << stationTable[i].name;
    EXPECT_EQ(dump.at("ftm-flag"), "0xFFFF0000");
    // The FSN seeded by SeedStates survives, so the write keeps the bytes outside the state words.
    EXPECT_EQ(dump.at("fsn"), "TAVIK-0042") << "the rest of the record goes back as it was";
    EXPECT_FALSE(std::filesystem::exists(folder / "Pelmora.txt"));
    EXPECT_FALSE(std::filesystem::exists(OnPhone("Pelmora.txt")));
    EXPECT_FALSE(std::filesystem::exists(OnPhone("Pelmora.exe")));
    // One wait-cursor use per operation, two operations in this run.
    EXPECT_EQ(One(run, "wait"), "0 2");
}

TEST_F(E2eDevicePrograms, DownloadFlagTwiceThenResetRestartsIntoDownloadMode) {
    // Each flag operation starts Pelmora.exe with argument 3, so "Pelmora.exe 3" must appear twice
    // in the run's log. The reset then restarts the phone.
    const ChildResult run = Stations({"--connect", "10000", "flag", "flag", "reset"});
    EXPECT_EQ(Results(run.err, "flag"), (std::vector<std::string>{"1", "1"})) << run.err << logSince();
    EXPECT_EQ(One(run, "reset"), "1");
    EXPECT_EQ(One(run, "wait"), "0 2") << "the reset shows no wait cursor";
    EXPECT_EQ(Count(logSince(), "Pelmora.exe 3"), 2u) << logSince();
    // Read right after the run, before the restart has finished: the download-mode word must
    // already hold the request.
    EXPECT_EQ(sim.readWord(benchory::downloadModeFlagOffset), benchory::downloadModeRequest);
    EXPECT_FALSE(std::filesystem::exists(OnPhone("Pelmora.exe")));

    // The restart takes time, so the test waits for the boot before it checks mode and boot-count;
    // a count of 2 means exactly one restart.
    ASSERT_TRUE(sim.waitBooted());
    EXPECT_EQ(sim.status().at("mode"), "download");
    EXPECT_EQ(sim.status().at("boot-count"), "2");
}

TEST_F(E2eDevicePrograms, AFailedCopyOfPelmoraStartsNothingAndDeletesNothing) {
    ASSERT_TRUE(WriteFile(OnPhone("Pelmora.txt"), "left by an earlier run"));
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "Pelmora.exe missing beside the program" : "the phone fails the write");
        // Removing comes first, so the copy in the next pass does not meet an existing file, which
        // copy_file refuses.
        if (missing) std::filesystem::remove(folder / "Pelmora.exe");
        else std::filesystem::copy_file(pcPelmora, folder / "Pelmora.exe");
        ASSERT_TRUE(sim.command(missing ? "fault clear" : "fault fail-write-after 100").ok);
        for (const char* operation : {"read", "write", "flag"}) {
            const ChildResult run = Stations({"--connect", "10000", "--lists", "1,1,0,1,1,1", operation});
            const std::string log = logSince();
            EXPECT_EQ(One(run, operation), "0") << operation << run.err;
            EXPECT_EQ(One(run, "lists"), "1,1,0,1,1,1") << operation;
            EXPECT_EQ(One(run, "wait"), "0 1") << operation;
            EXPECT_EQ(log.find("CeCreateProcess"), std::string::npos) << operation << log;
            EXPECT_EQ(log.find("Pelmora.txt"), std::string::npos) << operation << log;
            EXPECT_EQ(ReadFile(OnPhone("Pelmora.txt")), "left by an earlier run") << operation;
            EXPECT_FALSE(std::filesystem::exists(folder / "Pelmora.txt")) << operation;
        }
    }
}

// Each case starts clean: faults are cleared, old files are removed and the flash image is
// snapshotted. The operation then runs under the case's fault. Before the flash is compared, the
// test waits until no program is left running on the phone, so a slow program that starts late has
// had its chance to change the flash.
TEST_F(E2eDevicePrograms, AProgramThatDoesNotRunInTimeChangesNothing) {
    const struct {
        const char* fault;
        const char* operation;
        const char* result;
        bool staleFlagFile;  // one left on the phone by an earlier run
    } cases[] = {
        // The flag file comes after the fetch: the lists keep their selection.
        {"slow-program 1500", "read", "0", false},
        // A refused start fails at once, so an old flag file is not taken for the phone's states.
        {"refuse-start 1", "read", "0", true},
        {"refuse-start 1", "write", "0", false},
        {"refuse-start 1", "flag", "0", false},
        // The program comes after the flag file was deleted: it cannot know
        // the states, and must leave the flash as it was. Reading the states
        // back shows that the write did not happen.
        {"slow-program 1500", "write", "0", false},
    };
    SeedStates({0, 0, 0, 0, 0, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + ", " + c.operation);
        // Cleared before each new fault, so faults from earlier cases do not add up.
        ASSERT_TRUE(sim.command("fault clear").ok);
        ASSERT_TRUE(sim.command(std::string("fault ") + c.fault).ok);
        // Files left by the previous case are removed, so a stale flag file exists only where the
        // case asks for one.
        std::filesystem::remove(OnPhone("Pelmora.exe"));
        std::filesystem::remove(OnPhone("Pelmora.txt"));
        std::filesystem::remove(folder / "Pelmora.txt");
        // A stale file whose values differ from the --lists selections. If the read took it for
        // the phone's states, the lists check below would fail.
        if (c.staleFlagFile) ASSERT_TRUE(WriteFile(OnPhone("Pelmora.txt"), FlagFileText({0, 0, 0, 0, 0, 0})));
        const std::string flashBefore = ReadFile(sim.flashImage());

        const ChildResult run = Stations({"--connect", "10000", "--lists", "0,1,-1,1,0,1", c.operation});
        EXPECT_EQ(One(run, c.operation), c.result) << run.err << logSince();
        // The lists stay exactly as given in every case, the unselected -1 included.
        EXPECT_EQ(One(run, "lists"), "0,1,-1,1,0,1");
        EXPECT_EQ(One(run, "wait"), "0 1");
        // A failed write keeps the PC copy it made; the next run replaces it.
        if (std::string(c.operation) == "read") EXPECT_FALSE(std::filesystem::exists(folder / "Pelmora.txt"));
        // Every case expects "0", so in every case Pelmora.exe stays on the phone.
        if (std::string(c.result) == "0") {
            EXPECT_TRUE(std::filesystem::exists(OnPhone("Pelmora.exe"))) << "left for the next run to replace";
        }

        // Whatever still runs on the phone ends before the flash is compared.
        const auto idle = [&] { return sim.status().at("programs") == "0"; };
        // Polls up to 500 times at 10 ms, about 5 s, which is long enough for the 1500 ms
        // slow-program delay.
        for (int i = 0; i < 500 && !idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(idle()) << sim.log();
        // Compares the whole flash image byte for byte with the snapshot taken before the run.
        EXPECT_TRUE(ReadFile(sim.flashImage()) == flashBefore);
    }
    // Checked once, after all the cases. The slow write case must have made Pelmora log that it
    // found no flag file.
    EXPECT_NE(sim.log().find("the flag file \\Program Files\\Pelmora.txt is missing"), std::string::npos) << sim.log();
}

// Reset must report 1 even when Wipora.exe is missing, its start is refused or no phone is
// connected. In each case the phone must not restart, so boot-count stays 1, and Wipora.exe must
// not be left on the phone.
TEST_F(E2eDevicePrograms, ResetIsTrueEvenWhenNothingWorked) {
    const struct {
        const char* why;
        const char* setUp;  // a control request, or none
        bool withWipora;
        const char* connectMs;
    } cases[] = {
        {"Wipora.exe missing beside the program", nullptr, false, "10000"},
        {"the phone refuses the start", "fault refuse-start 1", true, "10000"},
        {"no connection to the phone", "unplug", true, "300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(sim.command("fault clear").ok);
        // Re-plugged before each case, so the unplug from the last case does not carry over.
        ASSERT_TRUE(sim.command("plug").ok);
        if (c.setUp) ASSERT_TRUE(sim.command(c.setUp).ok);
        // remove does nothing when the file is absent; removing first lets the copy that follows
        // succeed, since copy_file refuses an existing target.
        std::filesystem::remove(folder / "Wipora.exe");
        if (c.withWipora) std::filesystem::copy_file(pcWipora, folder / "Wipora.exe");
        // The unplugged case connects with a 300 ms limit, so the run does not wait 10 s for a
        // phone that is not there.
        const ChildResult run = Stations({"--connect", c.connectMs, "reset"});
        EXPECT_EQ(One(run, "reset"), "1") << run.err;
        EXPECT_EQ(sim.status().at("boot-count"), "1") << "nothing restarted";
        EXPECT_FALSE(std::filesystem::exists(OnPhone("Wipora.exe")));
    }
}

}  // namespace
}  // namespace e2e
