// Device programs that misbehave: what they may reach from their sandbox, and
// helpers they leave behind in sessions of their own.
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Phone.h"
#include "PhoneLogFile.h"
#include "PhoneStorage.h"
#include "ProgramRunner.h"
#include "RuntimeDir.h"

namespace tavik::sim {
namespace {

using namespace std::chrono_literals;

// A listening Unix socket, as the emulator's control sockets are.
int Listen(const std::filesystem::path& path) {
    // SOCK_CLOEXEC keeps this listening descriptor from being inherited across exec by programs
    // the phone starts.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
        return -1;
    return fd;
}

class ConfinementTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX suffix in place, so pattern names the created directory
        // afterwards.
        std::string pattern = ::testing::TempDir() + "phonesim-confine-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::string error;
        ASSERT_TRUE(log_.open(dir_ / phoneLogName, &error)) << error;
        // Storage under state is prepared before the Phone is built over it.
        ASSERT_TRUE(PhoneStorage(dir_ / "state").prepare(&error)) << error;
        phone_ = std::make_unique<Phone>(PhoneConfig{dir_, dir_ / "state"}, log_, faults_, nullptr);
        root_ = phone_->phoneRoot();
        phone_->powerOn();
        // Ticking an hour ahead lets boot complete, so programs can be started at once.
        phone_->tick(Phone::Clock::now() + std::chrono::hours(1));
        const auto target = root_ / "Program Files" / "Hostile.exe";
        std::filesystem::copy_file(HOSTILE_PROGRAM, target);
        // Mode 0644 leaves the copy with no execute bit, yet the cases below start it through
        // startProgram.
        std::filesystem::permissions(target, std::filesystem::perms(0644));
        program_ = target;
    }
    void TearDown() override {
        // The phone goes first, before the sockets and the directory it used are removed.
        phone_.reset();
        for (int fd : sockets_) ::close(fd);
        std::filesystem::remove_all(dir_);
    }

    std::string log() const { return testing::ReadPhoneLog(dir_); }
    // 3000 attempts at 10 ms give each wait about 30 seconds.
    bool waitForLog(const std::string& text) const { return testing::WaitForPhoneLog(dir_, text, 3000); }
    // True once nobody holds the flock on path any more.
    static bool waitUnlocked(const std::filesystem::path& path) {
        // A non-blocking exclusive flock succeeds only when no other open file holds one on the
        // path, so success means the detached helper has let go; polling lasts about 30 seconds.
        for (int i = 0; i < 3000; ++i) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0) ::close(fd);
            if (free) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::filesystem::path dir_, root_, program_;
    PhoneLog log_;
    Faults faults_;
    std::unique_ptr<Phone> phone_;
    std::vector<int> sockets_;
};

TEST_F(ConfinementTest, ProgramReachesThePhoneAndNothingElse) {
    std::string why;
    // The reach checks mean nothing without a sandbox, so the test is skipped when programs run
    // unconfined, giving the reason.
    if (UnconfinedPrograms() || !ProgramSandboxAvailable(&why))
        GTEST_SKIP() << "device programs run unconfined here: " << (why.empty() ? "asked for" : why);

    // This file lies in the emulator's directory, outside the phone root.
    std::ofstream(dir_ / "secret.txt") << "the emulator's own file\n";
    const int control = Listen(dir_ / controlSocketName);
    const int phoneControl = Listen(dir_ / phoneControlSocketName);
    ASSERT_GE(control, 0);
    ASSERT_GE(phoneControl, 0);
    // Kept so that TearDown closes them.
    sockets_ = {control, phoneControl};

    // Files under the phone root, the storage list and the flash image must be readable, while the
    // emulator's own file and /etc/passwd must not. Of the two control sockets, only the phone's
    // may be connected.
    const struct {
        std::string command;
        const char* outcome;
    } cases[] = {
        {"read " + (dir_ / "secret.txt").string(), "refused"},
        {"read /etc/passwd", "refused"},
        {"read " + (root_ / "Windows" / "System" / "System.mky").string(), "ok"},
        {"read " + PhoneStorage(dir_ / "state").storeList.string(), "ok"},
        {"read " + PhoneStorage(dir_ / "state").flashImage.string(), "ok"},
        {"connect " + (dir_ / controlSocketName).string(), "refused"},
        {"connect " + (dir_ / phoneControlSocketName).string(), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::uint32_t pid = 0;
        // startProgram returns 0 on success and fills pid, which tags the program's lines in the
        // phone log.
        ASSERT_EQ(phone_->startProgram(program_, c.command, pid), 0u) << log();
        const std::string tag = "Hostile.exe[" + std::to_string(pid) + "]: ";
        // The exit line is awaited first, so the program's report is already in the log when it is
        // searched.
        ASSERT_TRUE(waitForLog(tag + "exited with code 0")) << log();
        EXPECT_NE(log().find(tag + c.command + ": " + c.outcome), std::string::npos) << log();
    }
}

// A helper in a session of its own keeps the program's output open: the
// program is still reaped when it is killed, and in the sandbox the helper
// goes with it.
TEST_F(ConfinementTest, DetachedHelperDoesNotOutliveRestartOrShutdown) {
    // Without a sandbox the helper may survive, so the lock's release is checked only when
    // confined.
    const bool confined = !UnconfinedPrograms() && ProgramSandboxAvailable();
    for (const bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "restart" : "shutdown");
        if (!phone_) {
            phone_ = std::make_unique<Phone>(PhoneConfig{dir_, dir_ / "state"}, log_, faults_, nullptr);
            phone_->powerOn();
            phone_->tick(Phone::Clock::now() + std::chrono::hours(1));
        }
        // Each pass uses its own lock file, so the first pass's helper cannot affect the second
        // pass's check.
        const auto lock = root_ / (restart ? "restart.lock" : "shutdown.lock");
        std::uint32_t pid = 0;
        ASSERT_EQ(phone_->startProgram(program_, "detach " + lock.string(), pid), 0u) << log();
        const std::string tag = "Hostile.exe[" + std::to_string(pid) + "]: ";
        // The program prints detached only once the helper holds the lock, so the lock is held
        // before the phone restarts or ends.
        ASSERT_TRUE(waitForLog(tag + "detached")) << log();

        if (restart) {
            phone_->reboot("test");
            // Signal 9 is SIGKILL. The program must still be reaped and reported while the helper
            // keeps its output open.
            ASSERT_TRUE(waitForLog(tag + "killed by signal 9")) << log();
            phone_->tick(Phone::Clock::now() + std::chrono::hours(1));  // booted again
        } else {
            // The phone's end must not wait for the helper: give it a
            // generous bound, and stop the whole test rather than hang.
            std::atomic<bool> gone{false};
            // The reset runs on a detached thread so that a destructor stuck on the helper can be
            // bounded by the loop below.
            std::thread([&] {
                phone_.reset();
                gone = true;
            }).detach();
            for (int i = 0; i < 3000 && !gone; ++i) std::this_thread::sleep_for(10ms);
            if (!gone) {
                std::fprintf(stderr, "the phone's shutdown waited for a detached helper\n");
                // _Exit ends the process at once, since the stuck thread still uses phone_ and the
                // test cannot return normally.
                std::_Exit(1);
            }
            // Reset has returned by now, so the kill line must already be in the log.
            EXPECT_NE(log().find(tag + "killed by signal 9"), std::string::npos) << log();
        }
        if (confined) EXPECT_TRUE(waitUnlocked(lock)) << "the detached helper still runs";
    }
}

}  // namespace
}  // namespace tavik::sim
