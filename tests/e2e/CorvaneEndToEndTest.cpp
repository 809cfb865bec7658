// Corvane in a program of its own against a running tavik-sim: connecting,
// copies both ways, the overwrite question, and the calls without a
// connection.
#include <gtest/gtest.h>

#include "CorvaneRun.h"
#include "StepResults.h"
#include "TestFiles.h"

namespace e2e {
namespace {

using tavik::sim::testing::TavikSim;

// The line Corvane prints after each copy, as the expected outputs below show.
const std::string closing = "Closing connection ...Done\n";

// One "." per 4096-byte step, the last step being the one that reads nothing.
std::string Dots(std::size_t size) { return std::string(size / 4096 + (size % 4096 ? 1 : 0) + 1, '.'); }

// Each test gets a simulator started in SetUp and its own PC-side temporary folder. If the start
// fails, the ASSERT ends that test before its body runs.
class E2eCorvane : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.start()); }

    // Maps a name in the phone's "\Program Files" to the host file inside sim.phoneRoot(), so
    // tests can read and write what the phone sees.
    std::filesystem::path OnPhone(const std::string& name) const {
        return sim.phoneRoot() / "Program Files" / name;
    }

    TavikSim sim;
    TempDir pc;
};

// The first run checks the whole working sequence: connect, a query the phone answers, uninit
// returning 1, nothing on standard output, and exit code 0.
TEST_F(E2eCorvane, ConnectsToAnAnsweringPhoneAndTimesOutWithoutOne) {
    ChildResult run = RunCorvane(sim, {"connect", "10000", "attr", probeFile, "uninit"});
    EXPECT_EQ(Results(run.err, "connect"), std::vector<std::string>{connected}) << run.err;
    EXPECT_NE(Results(run.err, "attr"), std::vector<std::string>{noSuchFile});
    EXPECT_EQ(Results(run.err, "uninit"), std::vector<std::string>{"1"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 0);

    // No emulator behind the runtime folder at all.
    run = RunChild(CorvaneCommand({"connect", "300"}), {"TAVIK_SIM_DIR=" + (pc.path() / "nowhere").string()});
    // A 300 ms connect with nothing behind the runtime folder has to end in the timeout result.
    EXPECT_EQ(Results(run.err, "connect"), std::vector<std::string>{timedOut}) << run.err;

    // A phone that does not answer; the attempt that timed out must be
    // closed again, or it would take the phone as soon as it is plugged and
    // the next client would find it busy.
    ASSERT_TRUE(sim.command("unplug").ok);
    ChildProcess late;
    ASSERT_TRUE(late.start(CorvaneCommand({"connect", "300", "sleep", "3000", "attr", probeFile}),
                           {PhoneEnvironment(sim)}));
    // Waits until the late client has reported its connect, meaning its 300 ms attempt has already
    // timed out, before the phone is plugged. The 3000 ms sleep keeps that client alive while the
    // next one connects.
    ASSERT_TRUE(late.waitForErr("connect="));
    ASSERT_TRUE(sim.command("plug").ok);
    run = RunCorvane(sim, {"connect", "10000", "attr", probeFile});
    // The second client connects even though the late client is still running, which shows the
    // timed-out attempt does not hold the phone.
    EXPECT_EQ(Results(run.err, "connect"), std::vector<std::string>{connected}) << run.err;
    const ChildResult lateRun = late.finish();
    EXPECT_EQ(Results(lateRun.err, "connect"), std::vector<std::string>{timedOut}) << lateRun.err;
    // The late client's attr fails because it never got a connection.
    EXPECT_EQ(Results(lateRun.err, "attr"), std::vector<std::string>{noSuchFile});
}

TEST_F(E2eCorvane, CopiesFilesBothWaysWhole) {
    // The sizes cover an empty file, exactly one 4096-byte step, and a size that is not a multiple
    // of 4096. By Dots these give 1, 2 and 1282 dots: 5242887 / 4096 = 1280, plus 1 for the
    // remainder, plus 1 for the final empty read.
    for (const std::size_t size : {std::size_t{0}, std::size_t{4096}, std::size_t{5 * 1024 * 1024 + 7}}) {
        const std::string data = Pattern(size, unsigned(size));
        const auto source = pc.path() / "up.bin";
        const auto target = pc.path() / "down.bin";
        // The old target is removed so that the download does not stop at the overwrite question,
        // which a target that exists triggers (see TheOverwriteQuestionKeepsTheFileOnlyForN).
        std::filesystem::remove(target);
        ASSERT_TRUE(WriteFile(source, data));
        const ChildResult run = RunCorvane(sim, {"connect", "10000", "toce", source.string(), "\\Program Files\\up.bin",
                                                 "topc", "\\Program Files\\up.bin", target.string()});
        EXPECT_EQ(Results(run.err, "toce"), std::vector<std::string>{"1"}) << size << run.err;
        EXPECT_EQ(Results(run.err, "topc"), std::vector<std::string>{"1"}) << size << run.err;
        // The whole standard output is compared exactly, including one line of dots per copy and
        // the closing line after each copy.
        EXPECT_EQ(run.out, "Copying " + source.string() + " to WCE:\\Program Files\\up.bin\n" + Dots(size) + "\n" +
                               closing + "Copying WCE:\\Program Files\\up.bin to " + target.string() + "\n" +
                               Dots(size) + "\n" + closing)
            << size;
        EXPECT_TRUE(ReadFile(OnPhone("up.bin")) == data) << size;
        EXPECT_TRUE(std::filesystem::exists(target)) << size;
        EXPECT_TRUE(ReadFile(target) == data) << size;
    }
}

TEST_F(E2eCorvane, AFolderAsTargetTakesTheFileUnderItsName) {
    ASSERT_TRUE(WriteFile(pc.path() / "Pelmora.exe", "new program"));
    ASSERT_TRUE(WriteFile(OnPhone("Pelmora.exe"), "old program"));
    ASSERT_TRUE(WriteFile(OnPhone("Pelmora.txt"), "[Pelmora]\r\n"));
    ASSERT_TRUE(WriteFile(pc.path() / "Pelmora.txt", "older"));
    // Both targets are folders: the upload keeps the name Pelmora.exe, and the flag file comes
    // down into the PC folder, replacing the older Pelmora.txt there.
    const ChildResult run = RunCorvane(sim, {"connect", "10000", "toce", (pc.path() / "Pelmora.exe").string(),
                                             "\\Program Files", "topc", phoneFlagFile, pc.path().string()});
    EXPECT_EQ(Results(run.err, "toce"), std::vector<std::string>{"1"}) << run.err;
    EXPECT_EQ(Results(run.err, "topc"), std::vector<std::string>{"1"}) << run.err;
    EXPECT_EQ(ReadFile(OnPhone("Pelmora.exe")), "new program");
    EXPECT_EQ(ReadFile(pc.path() / "Pelmora.txt"), "[Pelmora]\r\n");
    EXPECT_NE(run.out.find("to WCE:\\Program Files\\Pelmora.exe\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("overwrite"), std::string::npos) << "a file found in a target folder is replaced unasked";
}

TEST_F(E2eCorvane, TheOverwriteQuestionKeepsTheFileOnlyForN) {
    const struct {
        const char* input;
        bool kept;
    } cases[] = {
        {"N\n", true}, {"n", true}, {"", false} /* end of input, as for a windowed caller */,
        {"Y\n", false}, {"x\n", false},
    };
    ASSERT_TRUE(WriteFile(OnPhone("Pelmora.txt"), "from the phone"));
    const auto target = pc.path() / "Pelmora.txt";
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteFile(target, "on the PC"));
        const ChildResult run = RunCorvane(sim, {"connect", "10000", "topc", phoneFlagFile, target.string()}, c.input);
        // The copy reports 1 even when the user declines, so the file's contents are the only sign
        // of the answer.
        EXPECT_EQ(Results(run.err, "topc"), std::vector<std::string>{"1"}) << c.input << run.err;
        EXPECT_TRUE(run.out.starts_with("File already exists.  Do you want to overwrite ? (Y/N)")) << run.out;
        EXPECT_EQ(run.out.find("File not updateded\n") != std::string::npos, c.kept) << c.input << run.out;
        EXPECT_EQ(ReadFile(target), c.kept ? "on the PC" : "from the phone") << c.input;
    }
}

TEST_F(E2eCorvane, AWriteRefusedByThePhoneFailsTheCopyAndLeavesNoPart) {
    // With this fault set, the 64 KiB upload must fail part way. toce returns 0, the error is
    // printed, and no partial file stays on the phone.
    ASSERT_TRUE(sim.command("fault fail-write-after 10000").ok);
    const auto source = pc.path() / "big.bin";
    ASSERT_TRUE(WriteFile(source, Pattern(64 * 1024, 7)));
    const ChildResult run = RunCorvane(sim, {"connect", "10000", "toce", source.string(), "\\Program Files\\big.bin"});
    EXPECT_EQ(Results(run.err, "toce"), std::vector<std::string>{"0"}) << run.err;
    EXPECT_NE(run.out.find("Error !!! Writing WinCE file"), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(OnPhone("big.bin")));
}

TEST_F(E2eCorvane, WithoutAConnectionEveryCallFails) {
    const auto source = pc.path() / "up.bin";
    ASSERT_TRUE(WriteFile(source, "data"));
    ASSERT_TRUE(WriteFile(OnPhone("down.bin"), "data"));
    const auto target = pc.path() / "down.bin";
    // There is no connect step, so every step below runs without a connection.
    const ChildResult run = RunCorvane(sim, {"toce", source.string(), "\\Program Files\\up.bin", "topc",
                                             "\\Program Files\\down.bin", target.string(), "run", phonePelmora, "1"});
    EXPECT_EQ(Results(run.err, "toce"), std::vector<std::string>{"0"});
    EXPECT_EQ(Results(run.err, "topc"), std::vector<std::string>{"0"});
    // The failed start is reported; Corvane counts it as a failure.
    EXPECT_EQ(Results(run.err, "run"), std::vector<std::string>{"0"});
    // The first two literals join with no newline between them, so the open error and the message
    // after it share one line. There is no closing line, because no copy got that far.
    EXPECT_EQ(run.out, "Unable to open WinCE file" "Windows CE file does not exist\n"
                       "CreateProcess failed with Errorcode = 1722\nDone\n");
    // Neither failed copy leaves a file at its target.
    EXPECT_FALSE(std::filesystem::exists(OnPhone("up.bin")));
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace e2e
