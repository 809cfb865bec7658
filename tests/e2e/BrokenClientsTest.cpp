// What a broken or late exchange leaves behind on a real tavik-sim: a client
// killed in the middle of a copy, and a device program that writes its flag
// file only after the PC has looked for it.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "CorvaneRun.h"
#include "StationTable.h"
#include "StepResults.h"
#include "TestFiles.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using tavik::sim::testing::TavikSim;

// The test's end of a FIFO that a client copies from or into: holding it
// open for reading and writing lets the client open its end at once.
class Fifo {
public:
    explicit Fifo(const std::filesystem::path& path) {
        if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~Fifo() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    // Bytes that wait in the FIFO to be read.
    int queued() const {
        int n = 0;
        return ::ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
    }

private:
    int fd_ = -1;
};

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::uintmax_t SizeOf(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

TEST(E2eBrokenClients, AClientKilledMidCopyLeavesThePhoneRunningWholeAndFree) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(sim.writeWord(benchory::ftmFlagInfoOffset, benchory::ftmFlagRaised));
    ASSERT_TRUE(sim.writeWord(benchory::productionParamOffset + 136, benchory::stateToDo));
    const std::string flashBefore = ReadFile(sim.flashImage());
    const std::string phoneData = Pattern(64 << 20, 3);
    const auto phoneBig = sim.phoneRoot() / "Program Files" / "down.bin";
    ASSERT_TRUE(WriteFile(phoneBig, phoneData));
    const std::string upData = Pattern(64 * 1024, 4);
    const auto phoneUp = sim.phoneRoot() / "Program Files" / "up.bin";

    for (const bool toPhone : {true, false}) {
        SCOPED_TRACE(toPhone ? "copy to the phone" : "copy from the phone");
        TempDir pc;
        const auto fifoPath = pc.path() / "stream";
        Fifo fifo(fifoPath);
        ASSERT_GE(fifo.fd(), 0);
        ChildProcess client;
        if (toPhone) {
            // The client sends what the FIFO holds, then waits for more.
            ASSERT_EQ(::write(fifo.fd(), upData.data(), upData.size()), ssize_t(upData.size()));
            ASSERT_TRUE(client.start(CorvaneCommand({"connect", "10000", "toce", fifoPath.string(), "\\Program Files\\up.bin"}),
                                     {PhoneEnvironment(sim)}));
            ASSERT_TRUE(WaitUntil([&] { return SizeOf(phoneUp) == upData.size(); })) << sim.log();
        } else {
            // The copy lands under a name of its own until it is whole: kill
            // the client once that file has grown.
            ASSERT_TRUE(client.start(CorvaneCommand({"connect", "10000", "topc", "\\Program Files\\down.bin",
                                                     (pc.path() / "down.bin").string()}),
                                     {PhoneEnvironment(sim)}));
            ASSERT_TRUE(WaitUntil([&] {
                for (const auto& entry : std::filesystem::directory_iterator(pc.path()))
                    if (entry.path().filename() != "stream" && SizeOf(entry.path()) >= 16 * 1024) return true;
                return false;
            })) << sim.log();
        }
        client.kill(SIGKILL);
        EXPECT_EQ(client.finish().status, 128 + SIGKILL);

        // The emulator serves on, the next client gets through at once, and
        // nothing was torn: the flash, the files, the part that arrived.
        EXPECT_FALSE(sim.waitExit(0ms).has_value());
        if (toPhone) EXPECT_TRUE(ReadFile(phoneUp) == upData) << "every write arrived whole";
        const ChildResult next = RunCorvane(sim, {"connect", "10000", "attr", probeFile, "delete", "\\Program Files\\up.bin"});
        EXPECT_EQ(Results(next.err, "connect"), std::vector<std::string>{connected}) << next.err;
        EXPECT_NE(Results(next.err, "attr"), std::vector<std::string>{noSuchFile});
        if (toPhone) {
            EXPECT_EQ(Results(next.err, "delete"), std::vector<std::string>{"1"}) << "the dead client's handle is gone";
        }
        EXPECT_TRUE(ReadFile(sim.flashImage()) == flashBefore);
        EXPECT_TRUE(ReadFile(phoneBig) == phoneData);
        if (!toPhone && std::filesystem::exists(pc.path() / "down.bin"))
            EXPECT_TRUE(ReadFile(pc.path() / "down.bin") == phoneData) << "only a whole copy takes the file's name";
    }
}

TEST(E2eBrokenClients, AFlagFileWrittenAfterThePauseFailsTheFetchCleanly) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(sim.command("fault slow-program 1500").ok);
    TempDir pc;
    const ChildResult run = RunCorvane(sim, {"connect", "10000", "toce", pcPelmora, phonePelmora, "run", phonePelmora,
                                             "1", "attr", phoneFlagFile, "topc", phoneFlagFile, pc.path().string()});
    EXPECT_EQ(Results(run.err, "run"), std::vector<std::string>{"1"}) << run.err;
    EXPECT_EQ(Results(run.err, "attr"), std::vector<std::string>{noSuchFile});
    EXPECT_EQ(Results(run.err, "topc"), std::vector<std::string>{"0"});
    EXPECT_TRUE(run.out.ends_with("Windows CE file does not exist\n")) << run.out;
    EXPECT_TRUE(std::filesystem::is_empty(pc.path())) << "nothing half-fetched on the PC";

    // It was only late: the program runs and writes the file after all.
    EXPECT_TRUE(sim.waitForLog("exited with code 0")) << sim.log();
    const auto flagFile = sim.phoneRoot() / "Program Files" / "Pelmora.txt";
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(flagFile); }, 10s)) << sim.log();
}

}  // namespace
}  // namespace e2e
