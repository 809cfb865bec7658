/*
 * Runs the Corvane program as a process of its own against the in-process phone server, then
 * checks three things: what each run prints on standard output, the result and connect codes it
 * reports on standard error, and the files left in the PC folder and the phone root. Each test
 * first puts files or faults in place through the phone object. It then calls the fixture's
 * Corvane helper, which adds --connect unless the connect time is 0. The cases cover connecting,
 * copies in both directions ("toce" to the phone, "topc" to the PC), the overwrite question,
 * starting programs, broken transfers and the exported delete.
 */
#include "PhoneFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvanetest {
namespace {

using rapitest::Pattern;
using rapitest::ReadFile;
using rapitest::WriteFile;

// One "." per 4096-byte step, the last step being the one that reads nothing.
std::string Dots(std::size_t size) {
    // Worked sizes: 0 bytes gives 1 dot. 4096 gives 2, one full step and the empty one. 5000 gives
    // 1 + 1 + 1 = 3. 3 MiB + 7 gives 768 + 1 + 1 = 770.
    return std::string(size / 4096 + (size % 4096 ? 1 : 0) + 1, '.');
}

// Follows every transfer's message, also directly after an error text that has no line end of its
// own.
const std::string closing = "Closing connection ...Done\n";

// Corvane's path buffers hold 260 characters with the terminating NUL.
constexpr std::size_t pathBuffer = 260;

TEST_F(CorvaneTest, ConnectsAndTimesOutWithTheWindowsTimeOutResult) {
    // With no command arguments Corvane only connects: code 0x00000000, "uninit=1" on standard
    // error and nothing on standard output.
    const Call connected = Corvane({});
    EXPECT_EQ(connected.connect, "0x00000000") << connected.err;
    EXPECT_NE(connected.err.find("uninit=1"), std::string::npos);
    EXPECT_EQ(connected.out, "");

    // The socket stays in place but the host does not answer, so the 300 ms connect time runs out.
    phone->setAnswering(false);
    const Call booting = Corvane({}, "", 300);
    EXPECT_EQ(booting.connect, "0x800705B4") << "the socket is there, the phone boots";
    EXPECT_EQ(booting.out, "");

    ::setenv("TAVIK_SIM_DIR", (dir.path() / "nowhere").c_str(), 1);
    const Call absent = Corvane({}, "", 300);
    // A folder without any socket gives the same code as a phone that does not answer.
    EXPECT_EQ(absent.connect, "0x800705B4") << "no phone at all";
}

TEST_F(CorvaneTest, CopiesFilesBothWaysWhole) {
    // The sizes are empty, one byte, exactly one 4096-byte step, one step and a part, and over 3
    // MiB ending in a partial step.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{5000},
                                   std::size_t{3 * 1024 * 1024 + 7}}) {
        const std::string data = Pattern(size, static_cast<unsigned>(size));
        const auto source = pc / "up.bin";
        WriteFile(source, data);
        // The phone path is given with backslashes and is printed with the prefix WCE:.
        const Call up = Corvane({"toce", source.string(), "\\Program Files\\up.bin"});
        EXPECT_EQ(up.result, 1) << size << up.err;
        EXPECT_EQ(up.out, "Copying " + source.string() + " to WCE:\\Program Files\\up.bin\n" + Dots(size) + "\n" + closing)
            << size;
        EXPECT_EQ(ReadFile(phone->root() / "Program Files" / "up.bin"), data) << size;

        const auto target = pc / "down.bin";
        // An existing target would make Corvane ask the overwrite question and print it into the
        // output.
        std::filesystem::remove(target);
        const Call down = Corvane({"topc", "\\Program Files\\up.bin", target.string()});
        EXPECT_EQ(down.result, 1) << size << down.err;
        EXPECT_EQ(down.out, "Copying WCE:\\Program Files\\up.bin to " + target.string() + "\n" + Dots(size) + "\n" + closing)
            << size;
        EXPECT_EQ(ReadFile(target), data) << size;
    }
}

TEST_F(CorvaneTest, AFolderAsTargetTakesTheFileUnderItsName) {
    WriteFile(pc / "Pelmora.exe", "new program");
    WriteFile(phone->root() / "Program Files" / "Pelmora.exe", "old program");
    const Call up = Corvane({"toce", (pc / "Pelmora.exe").string(), "\\Program Files"});
    EXPECT_EQ(up.result, 1);
    // The 11-byte file gives Dots(11), two dots; the folder target is completed with the source's
    // file name.
    EXPECT_EQ(up.out, "Copying " + (pc / "Pelmora.exe").string() + " to WCE:\\Program Files\\Pelmora.exe\n..\n" + closing);
    EXPECT_EQ(ReadFile(phone->root() / "Program Files" / "Pelmora.exe"), "new program") << "replaced without a question";

    WriteFile(phone->root() / "Program Files" / "Pelmora.txt", "[Pelmora]\n");
    WriteFile(pc / "Pelmora.txt", "older");
    // The PC file already exists under the completed name, yet no question text appears, unlike a
    // direct file target.
    const Call down = Corvane({"topc", "\\Program Files\\Pelmora.txt", pc.string()});
    EXPECT_EQ(down.result, 1);
    EXPECT_EQ(down.out, "Copying WCE:\\Program Files\\Pelmora.txt to " + (pc / "Pelmora.txt").string() + "\n..\n" + closing)
        << "no question for a file found in a target folder";
    EXPECT_EQ(ReadFile(pc / "Pelmora.txt"), "[Pelmora]\n");

    // A folder whose completed path would not fit in 260 characters.
    // pc is "/tmp/rapi-XXXXXX/pc": 19 characters.
    const auto deep = pc / std::string(235, 'd');
    // The folder takes 19 + 1 + 235 = 255 characters. With "/Pelmora.txt" the completed path has
    // 267, past the 259 a buffer holds, so Corvane stops with result 0 and prints nothing.
    std::filesystem::create_directory(deep);
    const Call tooDeep = Corvane({"topc", "\\Program Files\\Pelmora.txt", deep.string()});
    EXPECT_EQ(tooDeep.result, 0);
    EXPECT_EQ(tooDeep.out, "");
    // A backslash, 250 characters and then a backslash with "Pelmora.exe" make 263 characters on
    // the phone side, again past 259.
    std::filesystem::create_directories(phone->root() / std::string(250, 'd'));
    const Call tooDeepUp = Corvane({"toce", (pc / "Pelmora.exe").string(), "\\" + std::string(250, 'd')});
    EXPECT_EQ(tooDeepUp.result, 0);
    EXPECT_EQ(tooDeepUp.out, "");
}

TEST_F(CorvaneTest, TheOverwriteQuestionKeepsTheFileOnlyForN) {
    WriteFile(phone->root() / "Program Files" / "Pelmora.txt", "from the phone");
    const auto target = pc / "Pelmora.txt";
    const std::string question = "File already exists.  Do you want to overwrite ? (Y/N)";
    struct Case {
        const char* input;
        bool kept;
    };
    // Only "N" and "n" keep the file; "Y", any other character and even empty input overwrite it.
    for (const Case c : {Case{"N\n", true}, Case{"n", true}, Case{"Y\n", false}, Case{"x", false}, Case{"", false}}) {
        // Written again each round, since the round before may have replaced it with the phone's
        // text.
        WriteFile(target, "on the PC");
        const Call call = Corvane({"topc", "\\Program Files\\Pelmora.txt", target.string()}, c.input);
        EXPECT_EQ(call.result, 1) << "input '" << c.input << "'";
        // The question has no line end, so the next message follows it on the same line.
        const std::string expected =
            c.kept ? question + "File not updateded\n" + closing
                   : question + "Copying WCE:\\Program Files\\Pelmora.txt to " + target.string() + "\n..\n" + closing;
        EXPECT_EQ(call.out, expected) << "input '" << c.input << "'";
        EXPECT_EQ(ReadFile(target), c.kept ? "on the PC" : "from the phone") << "input '" << c.input << "'";
    }
}

TEST_F(CorvaneTest, ProgramsStartWithTheirArgumentsAndARefusalIsAFailure) {
    WriteFile(phone->root() / "Program Files" / "Pelmora.exe", "program");
    // Only the argument "1" is recorded as the command line, not the program path.
    const Call started = Corvane({"run", "\\Program Files\\Pelmora.exe", "1"});
    EXPECT_EQ(started.result, 1);
    EXPECT_EQ(started.out, "Done\n");
    EXPECT_EQ(phone->startedCommandLines(), std::vector<std::string>{"1"});

    const Call missing = Corvane({"run", "\\Program Files\\Wipora.exe", "2"});
    EXPECT_EQ(missing.result, 0);
    // A missing program gives error code 2, result 0 and no start.
    EXPECT_EQ(missing.out, "CreateProcess failed with Errorcode = 2\nDone\n");

    tavik::sim::RapiFaults refuse;
    refuse.refuseProgramStart = true;
    phone->setFaults(refuse);
    // With starts refused the code is 5, and the list of started command lines still holds only
    // the first one.
    const Call refused = Corvane({"run", "\\Program Files\\Pelmora.exe", "3"});
    EXPECT_EQ(refused.result, 0) << "a program that did not start is no success";
    EXPECT_EQ(refused.out, "CreateProcess failed with Errorcode = 5\nDone\n");
    EXPECT_EQ(phone->startedCommandLines().size(), 1u);

    // 260 characters leave no room for the terminating NUL in a 260-character buffer.
    const std::string tooLong(pathBuffer, 'a');
    const Call unconvertible = Corvane({"run", "\\Program Files\\Pelmora.exe", tooLong});
    EXPECT_EQ(unconvertible.result, 0);
    EXPECT_EQ(unconvertible.out, "") << "a text that does not fit stops before anything is said";
}

TEST_F(CorvaneTest, FailuresBeforeTheTransferSayWhyAndReturnZero) {
    WriteFile(pc / "file.bin", "x");
    WriteFile(phone->root() / "phone.bin", "y");
    const std::string longPath(pathBuffer, 'p');
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string out;
    };
    // Each case fails before any transfer. It gives result 0 and either a message or, for texts of
    // 260 characters, no output at all. The two "Unable to open" texts have no line end.
    const Case cases[] = {
        {"missing PC source", {"toce", (pc / "none.bin").string(), "\\x.bin"}, "Source/host file does not exist\n"},
        {"PC folder as source", {"toce", pc.string(), "\\x.bin"}, "Source/host file specifies a directory\n"},
        {"PC source of 260 characters", {"toce", longPath, "\\x.bin"}, ""},
        {"phone target of 260 characters", {"toce", (pc / "file.bin").string(), longPath}, ""},
        {"phone target in a missing folder", {"toce", (pc / "file.bin").string(), "\\None\\x.bin"},
         "Unable to open WinCE file"},
        {"missing phone source", {"topc", "\\none.bin", (pc / "x.bin").string()}, "Windows CE file does not exist\n"},
        {"phone folder as source", {"topc", "\\Windows", (pc / "x.bin").string()}, "Windows CE file specifies a directory\n"},
        {"phone source of 260 characters", {"topc", longPath, (pc / "x.bin").string()}, ""},
        {"PC target of 260 characters", {"topc", "\\phone.bin", longPath}, ""},
        {"PC target in a missing folder", {"topc", "\\phone.bin", (pc / "none" / "x.bin").string()},
         "Unable to open host/destination file"},
    };
    for (const auto& c : cases) {
        const Call call = Corvane(c.args);
        EXPECT_EQ(call.result, 0) << c.what;
        EXPECT_EQ(call.out, c.out) << c.what;
    }
    // None of the failed calls may leave a target file behind on either side.
    EXPECT_FALSE(std::filesystem::exists(phone->root() / "x.bin"));
    EXPECT_FALSE(std::filesystem::exists(pc / "x.bin"));
}

TEST_F(CorvaneTest, WithoutAConnectionEveryCallFails) {
    WriteFile(pc / "file.bin", "x");
    WriteFile(phone->root() / "Program Files" / "Pelmora.exe", "program");
    // A connect time of 0 drops --connect, so every call here runs without a connection.
    const Call up = Corvane({"toce", (pc / "file.bin").string(), "\\file.bin"}, "", 0);
    EXPECT_EQ(up.result, 0);
    // Without a connection each call fails differently: the copy to the phone fails at opening,
    // the copy to the PC reports its source missing, and the start reports code 1722.
    EXPECT_EQ(up.out, "Unable to open WinCE file");
    const Call down = Corvane({"topc", "\\Program Files\\Pelmora.exe", (pc / "p.exe").string()}, "", 0);
    EXPECT_EQ(down.result, 0);
    EXPECT_EQ(down.out, "Windows CE file does not exist\n");
    const Call run = Corvane({"run", "\\Program Files\\Pelmora.exe", "1"}, "", 0);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "CreateProcess failed with Errorcode = 1722\nDone\n");
    EXPECT_TRUE(phone->startedCommandLines().empty());
    EXPECT_FALSE(std::filesystem::exists(phone->root() / "file.bin"));
    EXPECT_FALSE(std::filesystem::exists(pc / "p.exe"));
}

TEST_F(CorvaneTest, ABrokenTransferFailsAndLeavesNoPartialFile) {
    const std::string data = Pattern(5 * 4096);
    WriteFile(pc / "five.bin", data);
    WriteFile(phone->root() / "five.bin", data);
    tavik::sim::RapiFaults faults;
    // The 20480 bytes go in 4096-byte steps. The limit of 10000 falls within the third step, so
    // two dots precede the error.
    faults.failWriteAfterBytes = 10000;
    phone->setFaults(faults);
    const Call phoneFull = Corvane({"toce", (pc / "five.bin").string(), "\\copy.bin"});
    EXPECT_EQ(phoneFull.result, 0);
    EXPECT_EQ(phoneFull.out, "Copying " + (pc / "five.bin").string() + " to WCE:\\copy.bin\n..Error !!! Writing WinCE file" + closing);
    // No part of the broken copy stays on the phone.
    EXPECT_FALSE(std::filesystem::exists(phone->root() / "copy.bin"));
    // Clears the faults for the remaining calls.
    phone->setFaults({});

    // Reading a process's own memory at address 0 fails with an I/O error.
    const Call unreadable = Corvane({"toce", "/proc/self/mem", "\\mem.bin"});
    EXPECT_EQ(unreadable.result, 0);
    // The very first read fails, so not even one dot is printed.
    EXPECT_EQ(unreadable.out, "Copying /proc/self/mem to WCE:\\mem.bin\nError !!! Reading source file" + closing);
    EXPECT_FALSE(std::filesystem::exists(phone->root() / "mem.bin"));

    // The default input and connect time must be spelled out to reach the options, which go ahead
    // of --connect. The two dots again match two 4096-byte steps below 10000 bytes.
    const Call pcFull = Corvane({"topc", "\\five.bin", (pc / "copy.bin").string()}, "", 5000, {"--fsize-limit", "10000"});
    EXPECT_EQ(pcFull.result, 0);
    EXPECT_EQ(pcFull.out, "Copying WCE:\\five.bin to " + (pc / "copy.bin").string() + "\n..Error !!! Writing hostfile" + closing);
    EXPECT_FALSE(std::filesystem::exists(pc / "copy.bin"));

    // Look-up, its end, the open and the first 64 KiB come first (the client
    // reads ahead); the 17th step of 4096 bytes finds the line dropped.
    const std::string big = Pattern(40 * 4096);
    // 160 KiB is more than the 64 KiB read ahead, so the drop falls inside the transfer, after 16
    // dots.
    WriteFile(phone->root() / "big.bin", big);
    phone->dropConnectionAfterRequests(4);
    const Call lineDropped = Corvane({"topc", "\\big.bin", (pc / "copy.bin").string()});
    EXPECT_EQ(lineDropped.result, 0);
    EXPECT_EQ(lineDropped.out, "Copying WCE:\\big.bin to " + (pc / "copy.bin").string() + "\n" + std::string(16, '.') +
                                   "Error !!! Reading Windows CE file" + closing);
    EXPECT_FALSE(std::filesystem::exists(pc / "copy.bin"));
    // A broken copy to the PC leaves the phone's source as it was.
    EXPECT_EQ(ReadFile(phone->root() / "big.bin"), big);
}

TEST_F(CorvaneTest, TheExportedDeleteSharesCorvanesConnection) {
    WriteFile(phone->root() / "Program Files" / "Pelmora.txt", "flags");
    const Call deleted = Corvane({"delete", "\\Program Files\\Pelmora.txt"});
    // Result 1 on success; standard error is shown if it fails.
    EXPECT_EQ(deleted.result, 1) << deleted.err;
    EXPECT_FALSE(std::filesystem::exists(phone->root() / "Program Files" / "Pelmora.txt"));
    const Call again = Corvane({"delete", "\\Program Files\\Pelmora.txt"});
    // Deleting the same file again gives result 0 with error 2 on standard error; without a
    // connection the error is 1722.
    EXPECT_EQ(again.result, 0);
    EXPECT_NE(again.err.find("error=2"), std::string::npos) << again.err;
    const Call unconnected = Corvane({"delete", "\\Windows\\System\\System.mky"}, "", 0);
    EXPECT_NE(unconnected.err.find("error=1722"), std::string::npos) << unconnected.err;
}

}  // namespace
}  // namespace corvanetest
