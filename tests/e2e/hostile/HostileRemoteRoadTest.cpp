// Benchory's station reads over the remote API against a phone that lies:
// what it sends back must never reach the station lists unless it is whole,
// never choose where the PC writes, and never be taken without limit. And
// two processes on one PC never share the flag file in the program folder.
#include "ChildProcess.h"
#include "HostilePhone.h"
#include "StepResults.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace e2e::hostile {
namespace {

namespace fs = std::filesystem;

const std::string wholeFile =
    "[Pelmora]\r\nCalibration=1\r\nFinal Test=0\r\nBoard MMI=1\r\nAssembly MMI=0\r\nAntenna Test=1\r\nWrite IMEI=0\r\n";
// What the lists show for wholeFile, and what they show before the read.
const std::string wholeLists = "1,0,1,0,1,0";
const std::string listsBefore = "0,0,0,0,0,0";
const std::string wordsBefore = "0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000";

std::string One(const ChildResult& run, std::string_view name) {
    const auto values = Results(run.err, name);
    return values.size() == 1 ? values[0] : "(" + std::to_string(values.size()) + " results)";
}

std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class HostileRemoteRoad : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.path() / "bin";
        fs::create_directory(folder);
        fs::copy_file(STATION_CLIENT, folder / "e2e_station_client");
        ASSERT_TRUE(WriteFile(folder / "Pelmora.exe", "the device program"));
        phone = std::make_unique<HostilePhone>(dir.path() / "run");
    }

    std::vector<std::string> Command(const std::string& operation) const {
        return {(folder / "e2e_station_client").string(), "--connect", "10000", "--lists", listsBefore, operation};
    }
    std::vector<std::string> Environment() const { return {"TAVIK_SIM_DIR=" + (dir.path() / "run").string()}; }
    ChildResult Read() const { return RunChild(Command("read"), Environment()); }

    TempDir dir;
    fs::path folder;
    std::unique_ptr<HostilePhone> phone;
};

TEST_F(HostileRemoteRoad, AFlagFileWithoutAllSixStationsIsAFailedReadThatChangesNothing) {
    const char* answers[] = {
        "[Pelmora]\r\nCalibration=0\r\nFinal Test=0\r\n",
        "[Pelmora]\r\nCalibration=1\r\nFinal Test=1\r\nBoard MMI=1\r\nAssembly MMI=1\r\nAntenna Test=1\r\n",
        "",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        phone->setFlagFileAnswer(answer);
        const ChildResult run = Read();
        EXPECT_EQ(One(run, "read"), "0") << run.err;
        EXPECT_EQ(One(run, "lists"), listsBefore);
        EXPECT_EQ(One(run, "words"), wordsBefore);
        EXPECT_EQ(Names(folder), (std::set<std::string>{"e2e_station_client", "Pelmora.exe"})) << "no PC copy left";
    }
}

TEST_F(HostileRemoteRoad, TheNameThePhoneReportsNeverChoosesWhereThePcWrites) {
    struct Case {
        std::u16string name;
        const char* read;  // a refused name fails the read; another is not used at all
    };
    const Case cases[] = {
        {u"../escape", "0"}, {u"..\\escape", "0"}, {u"..", "0"}, {u".", "0"}, {u"", "0"}, {u"sub/Pelmora.txt", "0"},
        {u"libCorvane.so", "1"}, {u"Pelmora.exe", "1"}, {u"e2e_station_client", "1"},
    };
    phone->setFlagFileAnswer(wholeFile);
    const auto outside = Names(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        phone->setReportedFlagFileName(c.name);
        const ChildResult run = Read();
        EXPECT_EQ(One(run, "read"), c.read) << run.err;
        EXPECT_EQ(One(run, "lists"), std::string(c.read) == "1" ? wholeLists : listsBefore);
        EXPECT_EQ(Names(dir.path()), outside) << "nothing written beside the program folder";
        EXPECT_EQ(Names(folder), (std::set<std::string>{"e2e_station_client", "Pelmora.exe"}));
        EXPECT_EQ(ReadFile(folder / "Pelmora.exe"), "the device program");
        EXPECT_EQ(run.status, 0) << "the program beside it is still the one that ran";
    }
}

TEST_F(HostileRemoteRoad, AFlagFileLargerThanAFewKibIsRefusedWithoutTakingIt) {
    // Whole keys first, then four MiB of comment lines.
    std::string answer = wholeFile;
    while (answer.size() < 4 * 1024 * 1024) answer += ";" + std::string(1022, 'x') + "\r\n";
    phone->setFlagFileAnswer(answer);
    const ChildResult run = Read();
    EXPECT_EQ(One(run, "read"), "0") << run.err;
    EXPECT_EQ(One(run, "lists"), listsBefore);
    // The client may read ahead by a transfer chunk or two, never the whole file.
    EXPECT_LT(phone->flagFileBytesServed(), 256u * 1024) << "fetched far beyond the limit";
    EXPECT_EQ(Names(folder), (std::set<std::string>{"e2e_station_client", "Pelmora.exe"}));
}

TEST_F(HostileRemoteRoad, AnotherProcessHoldingTheProgramFolderIsWaitedFor) {
    phone->setFlagFileAnswer(wholeFile);
    // Another Benchory process runs a station read or write in this folder.
    const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ChildProcess client;
    ASSERT_TRUE(client.start(Command("read"), Environment()));
    ASSERT_TRUE(client.waitForErr("connect=0x00000000"));
    // Give the client every chance to go ahead (it must not).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(phone->createdOrOpened().empty()) << "the phone was used while the folder was held";
    ::close(held);
    const ChildResult run = client.finish();
    EXPECT_EQ(One(run, "read"), "1") << run.err;
    EXPECT_EQ(One(run, "lists"), wholeLists);
}

}  // namespace
}  // namespace e2e::hostile
