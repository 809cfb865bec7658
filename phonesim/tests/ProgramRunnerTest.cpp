// Device programs started through the phone's RapiHost side, as real child
// processes, with their output read back from the phone's log.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "Phone.h"
#include "PhoneLogFile.h"
#include "PhoneStorage.h"
#include "RuntimeDir.h"

namespace tavik::sim {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh temporary folder holding the phone log, the phone state and the phone
// root, and a Phone that is already powered on and booted.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, which is why the pattern string is passed as
        // writable data and then used as the folder path.
        std::string pattern = ::testing::TempDir() + "phonesim-programs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::string error;
        // The phone writes program output into this log. The tests read the file from dir_, not
        // through log_.
        ASSERT_TRUE(log_.open(dir_ / phoneLogName, &error)) << error;
        // The state folder is prepared before the Phone is built on it, because the stores path
        // that programs receive lies below it.
        ASSERT_TRUE(PhoneStorage(dir_ / "state").prepare(&error)) << error;
        // Where programs cannot be confined they are refused: these tests
        // then run them unconfined, explicitly, and say so.
        if (!UnconfinedPrograms() && !ProgramSandboxAvailable(&error)) {
            std::printf("no sandbox for device programs here (%s): running them unconfined\n", error.c_str());
            // This is a process-wide setting: once turned on, it stays on for every later test in
            // the binary.
            SetUnconfinedPrograms(true);
        }
        // The Phone borrows log_ and faults_ by reference, so those members must outlive phone_.
        // TearDown resets phone_ first for that reason.
        phone_ = std::make_unique<Phone>(PhoneConfig{dir_, dir_ / "state"}, log_, faults_, nullptr);
        // The root is read only after construction, because the Phone chooses where its root lies.
        root_ = phone_->phoneRoot();
        phone_->powerOn();
        boot();
    }
    // Lets the boot delay pass at once.
    void boot() { phone_->tick(Phone::Clock::now() + std::chrono::hours(1)); }
    // The Phone is destroyed before its folder is removed, because shutdown kills running programs
    // and writes their end to the log inside dir_.
    void TearDown() override {
        phone_.reset();
        std::filesystem::remove_all(dir_);
    }

    // The program copied onto the phone as a plain file, as the remote API
    // leaves it: no execute permission.
    std::filesystem::path copyEcho(const std::string& name) {
        const auto target = root_ / "Program Files" / name;
        // overwrite_existing lets the same name be copied again within one test.
        std::filesystem::copy_file(ECHO_PROGRAM, target, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(target, std::filesystem::perms(0644));
        return target;
    }

    std::string log() const { return testing::ReadPhoneLog(dir_); }

    // The 1000 is passed straight through as the wait bound. A false result means the text never
    // appeared within it.
    bool waitForLog(const std::string& text) const { return testing::WaitForPhoneLog(dir_, text, 1000); }

    std::filesystem::path dir_;
    std::filesystem::path root_;
    PhoneLog log_;
    Faults faults_;
    std::unique_ptr<Phone> phone_;
};

TEST_F(ProgramTest, RunsWithPhonePathWholeCommandLineAndPhoneEnvironment) {
    const auto program = copyEcho("Echo.exe");
    std::uint32_t pid = 0;
    // The command line reaches the program as a single argv[1], quotes and double space included,
    // which is why the log shows argc=2.
    ASSERT_EQ(phone_->startProgram(program, "\"2\" x  y", pid), 0u);
    EXPECT_GT(pid, 0u);
    const std::string tag = "Echo.exe[" + std::to_string(pid) + "]: ";
    ASSERT_TRUE(waitForLog(tag + "exited with code 0")) << log();

    const std::string text = log();
    EXPECT_NE(text.find(tag + "argc=2"), std::string::npos);
    // argv[0] is the program's CE path with backslashes, not its host path.
    EXPECT_NE(text.find(tag + "argv[0]=\\Program Files\\Echo.exe"), std::string::npos);
    EXPECT_NE(text.find(tag + "argv[1]=\"2\" x  y"), std::string::npos);
    EXPECT_NE(text.find(tag + "cwd=" + root_.string()), std::string::npos);
    EXPECT_NE(text.find(tag + "env TAVIK_PHONE_ROOT=" + root_.string()), std::string::npos);
    EXPECT_NE(text.find(tag + "env TAVIK_PHONE_STORES=" + (dir_ / "state" / "stores").string()),
              std::string::npos);
    EXPECT_NE(text.find(tag + "env TAVIK_PHONE_CONTROL=" + (dir_ / phoneControlSocketName).string()),
              std::string::npos);
    EXPECT_NE(text.find(tag + "to stdout"), std::string::npos);
    EXPECT_NE(text.find(tag + "last words without a line end"), std::string::npos);
    // The phone logs the process id when it starts a program, and it matches the id returned in
    // pid.
    EXPECT_NE(text.find("started process " + std::to_string(pid)), std::string::npos);

    // Nothing else of the emulator's environment reaches the phone.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(tag + "env ");
        if (at == std::string::npos) continue;
        // The 4 skips "env " after the tag. For example, in "Echo.exe[7]: env TAVIK_PHONE_ROOT=/x"
        // the entry begins at "TAVIK_".
        const std::string entry = line.substr(at + tag.size() + 4);
        // Sanitizer settings are the only entries allowed besides the phone's own variables.
        EXPECT_TRUE(entry.starts_with("TAVIK_PHONE_") || entry.find("SAN_OPTIONS=") != std::string::npos)
            << entry;
    }

    // The program ran from its bytes, the file on the phone is as it was.
    EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0644));
}

TEST_F(ProgramTest, ExitCodeAndEmptyCommandLine) {
    const auto program = copyEcho("Fail.exe");
    std::uint32_t pid = 0;
    // A command line of "fail" makes the program exit with code 3, which the log reports.
    ASSERT_EQ(phone_->startProgram(program, "fail", pid), 0u);
    ASSERT_TRUE(waitForLog("Fail.exe[" + std::to_string(pid) + "]: exited with code 3")) << log();

    ASSERT_EQ(phone_->startProgram(program, "", pid), 0u);
    const std::string tag = "Fail.exe[" + std::to_string(pid) + "]: ";
    ASSERT_TRUE(waitForLog(tag + "exited with code 0")) << log();
    // An empty command line still arrives as an argv[1], and it is empty.
    EXPECT_NE(log().find(tag + "argv[1]=\n"), std::string::npos);
}

TEST_F(ProgramTest, DeletedOrReplacedWhileRunning) {
    const auto program = copyEcho("Held.exe");
    std::uint32_t pid = 0;
    // "slow-program" with 300 holds the program back, so the file can be truncated and removed
    // before it begins. The program still runs with its original bytes and arguments.
    ASSERT_TRUE(faults_.set("slow-program", "300", nullptr));
    ASSERT_EQ(phone_->startProgram(program, "1", pid), 0u);
    // The next copy replaces the file while the program has not begun yet.
    std::ofstream(program, std::ios::trunc) << "overwritten";
    std::filesystem::remove(program);
    ASSERT_TRUE(waitForLog("Held.exe[" + std::to_string(pid) + "]: exited with code 0")) << log();
    EXPECT_NE(log().find("Held.exe[" + std::to_string(pid) + "]: argv[1]=1"), std::string::npos);
}

TEST_F(ProgramTest, RefusedStartsGiveWin32Codes) {
    std::ofstream(root_ / "Program Files" / "notes.txt") << "not a program\n";
    // This file holds only two bytes and is refused like the text file.
    std::ofstream(root_ / "Program Files" / "tiny.exe") << "\x7f" "E";
    std::filesystem::create_directory(root_ / "Program Files" / "Folder.exe");
    ::mkfifo((root_ / "Program Files" / "pipe.exe").c_str(), 0600);
    const auto good = copyEcho("Good.exe");

    const struct {
        std::filesystem::path path;
        std::string commandLine;
        std::uint32_t code;
    } cases[] = {
        {root_ / "Program Files" / "Missing.exe", "1", 2},
        {root_ / "No Folder" / "Missing.exe", "1", 2},
        {root_ / "Program Files" / "notes.txt", "1", 193},
        {root_ / "Program Files" / "tiny.exe", "1", 193},
        {root_ / "Program Files" / "Folder.exe", "1", 193},
        {root_ / "Program Files" / "pipe.exe", "1", 193},
        {good, std::string("1\0 2", 4), 87},
        {dir_ / "state" / "flash.img", "1", 5},  // outside the phone's root
    };
    for (const auto& c : cases) {
        // The 12345 sentinel proves that a refused start leaves pid untouched.
        std::uint32_t pid = 12345;
        EXPECT_EQ(phone_->startProgram(c.path, c.commandLine, pid), c.code) << c.path;
        EXPECT_EQ(pid, 12345u) << "no process id for a refused start";
    }
    EXPECT_NE(log().find("program start refused, error 193"), std::string::npos);

    ASSERT_TRUE(faults_.set("refuse-start", "1", nullptr));
    std::uint32_t pid = 0;
    // With "refuse-start" set, even a valid program is refused with 5. After faults_.clear() the
    // same call starts it.
    EXPECT_EQ(phone_->startProgram(good, "1", pid), 5u);
    faults_.clear();
    EXPECT_EQ(phone_->startProgram(good, "1", pid), 0u);
}

TEST_F(ProgramTest, RestartAndShutdownKillRunningPrograms) {
    const auto program = copyEcho("Sleeper.exe");
    std::uint32_t first = 0, second = 0;
    ASSERT_EQ(phone_->startProgram(program, "sleep", first), 0u);
    ASSERT_TRUE(waitForLog("Sleeper.exe[" + std::to_string(first) + "]: sleeping"));

    // A reboot kills running programs with SIGKILL.
    phone_->reboot("test");
    ASSERT_TRUE(waitForLog("Sleeper.exe[" + std::to_string(first) + "]: killed by signal 9")) << log();
    EXPECT_EQ(phone_->startProgram(program, "sleep", second), 21u) << "no start while the phone is down";
    phone_->unplug();
    // Booting while unplugged lets the boot delay pass, so the 21 that follows comes from being
    // unplugged and not from the phone still booting.
    boot();
    EXPECT_EQ(phone_->startProgram(program, "sleep", second), 21u) << "nor while it is unplugged";
    phone_->plug();

    ASSERT_EQ(phone_->startProgram(program, "sleep", second), 0u);
    ASSERT_TRUE(waitForLog("Sleeper.exe[" + std::to_string(second) + "]: sleeping"));
    phone_.reset();  // shutdown: killed and reaped before the phone is gone
    EXPECT_NE(log().find("Sleeper.exe[" + std::to_string(second) + "]: killed by signal 9"),
              std::string::npos);
    // kill with signal 0 only checks that the process exists. Failure shows the phone reaped the
    // child rather than leaving a zombie.
    EXPECT_NE(::kill(static_cast<pid_t>(second), 0), 0) << "no zombie left behind";
}

}  // namespace
}  // namespace tavik::sim
