/*
 * Tests the device map against a fresh private folder per test, reading results back through
 * SerialCommKey::Open and ResolveComName. Besides the ordinary add, replace and remove paths, it
 * checks root selection from the environment, buffer limits, refusal of bad input and damaged
 * files, and maps whose folders or files were replaced by links, FIFOs or wider permissions. Calls
 * that could block run in a forked child under an alarm, and one test runs two writer threads at
 * once.
 */
#include "DeviceMap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace benchory::devicemap {
namespace {
namespace fs = std::filesystem;

class DeviceMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp creates the folder with mode 0700, owned by this user, so a map rooted there
        // passes the ownership and write checks.
        char tmpl[] = "/tmp/devicemap-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    // remove_all deletes planted links themselves without following them into the places they
    // point.
    void TearDown() override { fs::remove_all(root_); }

    // A missing key reads as an empty list, so tests can compare sizes without checking Open
    // separately.
    std::vector<Value> Values() {
        auto key = SerialCommKey::Open(root_);
        return key ? key->values() : std::vector<Value>{};
    }

    fs::path root_;
};

TEST(DeviceMapRoot, EnvironmentPicksTheRoot) {
    struct Case {
        const char* devicemap;
        const char* simDir;
        const char* expected;
    };
    // A runtime base of our own, with no emulated phone in it yet.
    char templ[] = "/tmp/devicemap-root-XXXXXX";
    // Environment variables are process-wide, so this test unsets every one it set before it ends.
    const fs::path runtime = ::mkdtemp(templ);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The third case shows that an empty BENCHORY_DEVICEMAP counts as unset and falls through to
    // TAVIK_SIM_DIR.
    for (auto c : {Case{"/a/dm", "/b/sim", "/a/dm"}, Case{nullptr, "/b/sim", "/b/sim/devicemap"},
                   Case{"", "/b/sim", "/b/sim/devicemap"},
                   Case{nullptr, nullptr, "/run/benchory/devicemap"}}) {
        if (c.devicemap) ::setenv("BENCHORY_DEVICEMAP", c.devicemap, 1); else ::unsetenv("BENCHORY_DEVICEMAP");
        if (c.simDir) ::setenv("TAVIK_SIM_DIR", c.simDir, 1); else ::unsetenv("TAVIK_SIM_DIR");
        EXPECT_EQ(DeviceMapRoot(), fs::path(c.expected));
    }
    // An emulated phone in its default runtime folder is found without a
    // variable, but only while an emulator serves the folder (holds its lock)
    // and only when the folder is this user's alone to write.
    const fs::path simDir = runtime / ("tavik-sim-" + std::to_string(::getuid()));
    const fs::path emulated = simDir / "devicemap";
    fs::create_directories(emulated);
    // owner_all alone leaves mode 0700, which EmulatorServes accepts because this process's user
    // owns the folder.
    fs::permissions(simDir, fs::perms::owner_all);
    EXPECT_EQ(DeviceMapRoot(), fs::path("/run/benchory/devicemap")) << "a folder left behind is not a phone";
    const int lock = ::open((simDir / "tavik-sim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // The exclusive lock on tavik-sim.lock is what EmulatorServes looks for before it takes this
    // folder.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // The lookup's own shared lock must conflict; one taken by this process
    // on another descriptor does.
    EXPECT_EQ(DeviceMapRoot(), emulated);
    // Adding group write alone is enough for the folder to be refused while the lock is still
    // held.
    fs::permissions(simDir, fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(DeviceMapRoot(), fs::path("/run/benchory/devicemap")) << "others could have planted its map";
    fs::permissions(simDir, fs::perms::owner_all);
    ::close(lock);
    EXPECT_EQ(DeviceMapRoot(), fs::path("/run/benchory/devicemap")) << "the emulator has gone";
    // The udev helper's map never follows the emulator or TAVIK_SIM_DIR.
    ::setenv("TAVIK_SIM_DIR", "/b/sim", 1);
    // SystemDeviceMapRoot ignores TAVIK_SIM_DIR even while it is set.
    EXPECT_EQ(SystemDeviceMapRoot(), fs::path("/run/benchory/devicemap"));
    ::setenv("BENCHORY_DEVICEMAP", "/a/dm", 1);
    EXPECT_EQ(SystemDeviceMapRoot(), fs::path("/a/dm"));
    ::unsetenv("BENCHORY_DEVICEMAP");
    ::unsetenv("TAVIK_SIM_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(runtime);
}

// Reading never creates folders, so a missing root gives neither a key nor a link.
TEST_F(DeviceMapTest, MissingMapHasNoKey) {
    EXPECT_FALSE(SerialCommKey::Open(root_ / "nothing"));
    EXPECT_FALSE(ResolveComName(root_, "COM7"));
}

// COM1 and COM7 get links; SetValue writes only a value, which is why COM2 does not resolve. All
// three values come back in the order they were written.
TEST_F(DeviceMapTest, PortsEnumerateInRegistrationOrderAndResolve) {
    ASSERT_TRUE(RegisterPort(root_, "\\Device\\Serial0", "COM1", "/dev/ttyS0"));
    ASSERT_TRUE(RegisterPort(root_, "\\Device\\QE_COM0", "COM7", "/dev/pts/4"));
    ASSERT_TRUE(SetValue(root_, "\\Device\\Other", "COM2"));

    auto v = Values();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].name, "\\Device\\Serial0");
    EXPECT_EQ(v[1].data, "COM7");
    EXPECT_EQ(v[2].name, "\\Device\\Other");

    EXPECT_EQ(ResolveComName(root_, "COM7"), fs::path("/dev/pts/4"));
    EXPECT_EQ(ResolveComName(root_, "com7"), fs::path("/dev/pts/4"));
    EXPECT_FALSE(ResolveComName(root_, "COM2"));  // a value without a link is no port
    EXPECT_TRUE(fs::is_symlink(root_ / "dosdevices" / "com7"));
}

// The third call matches \Device\A without regard to case, so it replaces that file in place: two
// values remain, and the first keeps its original spelling with the new data.
TEST_F(DeviceMapTest, ReplacingAValueKeepsItsPlace) {
    ASSERT_TRUE(SetValue(root_, "\\Device\\A", "COM3"));
    ASSERT_TRUE(SetValue(root_, "\\Device\\B", "COM4"));
    ASSERT_TRUE(SetValue(root_, "\\device\\a", "COM5"));  // names compare without case
    auto v = Values();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].name, "\\Device\\A");
    EXPECT_EQ(v[0].data, "COM5");
}

TEST_F(DeviceMapTest, RemovingAPortTakesValueAndLinkAndLeavesOthers) {
    ASSERT_TRUE(RegisterPort(root_, "\\Device\\QE_COM0", "COM7", "/dev/pts/4"));
    ASSERT_TRUE(RegisterPort(root_, "\\Device\\QE_COM1", "COM8", "/dev/pts/5"));
    ASSERT_TRUE(RemovePort(root_, "\\Device\\QE_COM0"));
    auto v = Values();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].data, "COM8");
    EXPECT_FALSE(ResolveComName(root_, "COM7"));
    EXPECT_TRUE(ResolveComName(root_, "COM8"));

    // Removing again finds no value, and the error names the missing one.
    auto again = RemovePort(root_, "\\Device\\QE_COM0");
    EXPECT_FALSE(again);
    EXPECT_NE(again.error.find("QE_COM0"), std::string::npos);
    // A later value still comes after the remaining one.
    ASSERT_TRUE(RegisterPort(root_, "\\Device\\QE_COM0", "COM7", "/dev/pts/4"));
    EXPECT_EQ(Values().back().data, "COM7");
}

TEST_F(DeviceMapTest, EnumerationKeepsTheBufferLimits) {
    struct Case {
        std::size_t nameLength;
        std::size_t dataLength;
        EnumStatus status;
    };
    // Lengths sit one below and exactly at the buffer sizes: 259 plus the zero fits 260 and 260
    // does not; 79 plus the zero fits 80 and 80 does not.
    for (auto c : {Case{259, 4, EnumStatus::success}, Case{260, 4, EnumStatus::moreData},
                   Case{14, 79, EnumStatus::success}, Case{14, 80, EnumStatus::moreData}}) {
        // Each case starts from an empty serialcomm, so its value is always at index 0.
        fs::remove_all(root_ / "serialcomm");
        ASSERT_TRUE(SetValue(root_, std::string(c.nameLength, 'n'), std::string(c.dataLength, 'd')));
        auto key = SerialCommKey::Open(root_);
        ASSERT_TRUE(key);
        auto r = key->EnumValue(0);
        EXPECT_EQ(r.status, c.status) << c.nameLength << "/" << c.dataLength;
        if (r.status == EnumStatus::success) {
            EXPECT_EQ(r.data.size(), c.dataLength);
        }
        // With one value per case, index 1 is past the end.
        EXPECT_EQ(key->EnumValue(1).status, EnumStatus::noMoreItems);
    }
}

TEST_F(DeviceMapTest, BadInputIsRefusedAndWritesNothing) {
    // A space, a slash, a newline or dots each fail IsValidComName before any folder is created.
    for (const char* com : {"../etc", "com 7", "COM7/x", "COM\n7", "."})
        EXPECT_FALSE(RegisterPort(root_, "\\Device\\QE_COM0", com, "/dev/null")) << com;
    EXPECT_FALSE(RegisterPort(root_, "\\Device\\QE_COM0", std::string(65, 'C'), "/dev/null"));
    EXPECT_FALSE(RegisterPort(root_, "\\Device\\QE_COM0", "COM7", ""));
    EXPECT_FALSE(SetValue(root_, "", "COM7"));
    EXPECT_FALSE(SetValue(root_, "two\nlines", "COM7"));
    EXPECT_FALSE(SetValue(root_, "\\Device\\X", "COM7\nCOM8"));
    // None of the refused calls may leave a value behind.
    EXPECT_TRUE(Values().empty());
    EXPECT_FALSE(ResolveComName(root_, "../../etc/passwd"));
    EXPECT_FALSE(fs::exists(root_ / "dosdevices" / "com7"));
}

// Only files named with eight digits plus .value holding exactly "name\ndata\n" count; the name
// line with no newline, the three-line file and notes.txt are skipped, and 00000004 still
// enumerates after the first value.
TEST_F(DeviceMapTest, StrayAndDamagedFilesAreNotValues) {
    ASSERT_TRUE(SetValue(root_, "\\Device\\QE_COM0", "COM7"));
    auto dir = root_ / "serialcomm";
    std::ofstream(dir / "00000002.value") << "only a name";
    std::ofstream(dir / "00000003.value") << "a\nb\nc\n";
    std::ofstream(dir / "notes.txt") << "x\ny\n";
    std::ofstream(dir / "00000004.value") << "\\Device\\Last\nCOM9\n";
    auto v = Values();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].data, "COM9");
}

TEST_F(DeviceMapTest, AComNameBelongsToOnePort) {
    ASSERT_TRUE(RegisterPort(root_, "\\Device\\QE_COM0", "COM7", "/dev/pts/4"));
    // com7 matches COM7 without regard to case, so the other port is refused, the message names
    // the owner, and the link is unchanged.
    auto taken = RegisterPort(root_, "\\Device\\Other", "com7", "/dev/pts/9");
    EXPECT_FALSE(taken);
    EXPECT_NE(taken.error.find("QE_COM0"), std::string::npos);
    EXPECT_EQ(ResolveComName(root_, "COM7"), fs::path("/dev/pts/4"));
    // The same port registering again (a new pseudo-terminal after a reboot) is fine.
    ASSERT_TRUE(RegisterPort(root_, "\\Device\\QE_COM0", "COM7", "/dev/pts/5"));
    EXPECT_EQ(ResolveComName(root_, "COM7"), fs::path("/dev/pts/5"));
    // Registering again replaced the value in place instead of adding a second one.
    EXPECT_EQ(Values().size(), 1u);
}

TEST_F(DeviceMapTest, AutomaticComNamesTakeTheLowestFree) {
    // COM3 is taken explicitly, so the automatic names continue at COM4 and COM5.
    ASSERT_TRUE(RegisterPort(root_, "\\Device\\Serial0", "COM3", "/dev/ttyS0"));
    std::string a, b;
    ASSERT_TRUE(RegisterPort(root_, "\\Device\\QE_COM_a", "", "/dev/ttyACM0", &a));
    ASSERT_TRUE(RegisterPort(root_, "\\Device\\QE_COM_b", "", "/dev/ttyACM1", &b));
    EXPECT_EQ(a, "COM4");
    EXPECT_EQ(b, "COM5");
    EXPECT_EQ(ResolveComName(root_, "COM5"), fs::path("/dev/ttyACM1"));
}

// Runs fn in a child process: its exit code, or nothing when it had to be
// killed because it never finished.
std::optional<int> InChild(const std::function<int()>& fn) {
    // The child leaves through _exit so it runs neither the parent's exit handlers nor gtest's
    // teardown.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);  // far beyond any real run; a blocked open never ends
        ::_exit(fn());
    }
    int status = 0;
    // A child killed by the alarm does not exit normally, so WIFEXITED is false and the result is
    // nothing.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

// Another user's hand in the map (a link or a FIFO in the place of a folder
// or file, a folder others may write) must never lead a reader or a writer
// outside it; the reader sees no key there, the writer fails.
TEST_F(DeviceMapTest, PlantedLinksFifosAndOpenFoldersAreRefused) {
    const fs::path outside = root_ / "outside";
    const fs::path map = root_ / "map";
    auto writeValue = [](const fs::path& file, const std::string& text) { std::ofstream(file) << text; };
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void()> checkOutside;  // nothing outside the map was touched
        bool valuesTrusted = false;           // the value folder itself is sound
    };
    const Case cases[] = {
        {"serialcomm is a link",
         [&] {
             fs::create_directories(map);
             fs::create_directories(outside);
             writeValue(outside / "00000001.value", "\\Device\\QE_COM0\nCOM7\n");
             fs::create_directory_symlink(outside, map / "serialcomm");
         },
         [&] {
             EXPECT_FALSE(fs::exists(outside / ".lock"));
             EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
         }},
        {"dosdevices is a link",
         [&] {
             fs::create_directories(map / "serialcomm");
             fs::create_directories(outside);
             // The value's data names the file outside, so a removal that followed the dosdevices
             // link would delete it.
             writeValue(map / "serialcomm" / "00000001.value", "\\Device\\QE_COM0\nvictim\n");
             writeValue(outside / "victim", "precious");
             fs::create_directory_symlink(outside, map / "dosdevices");
         },
         [&] { EXPECT_TRUE(fs::exists(outside / "victim")) << "unlinked through the link"; },
         true},
        {"the lock is a link",
         [&] {
             fs::create_directories(map / "serialcomm");
             fs::create_directories(map / "dosdevices");
             fs::create_directories(outside);
             // The link points at a file that does not exist yet; opening the lock with O_CREAT
             // through it would create that file.
             fs::create_symlink(outside / "created", map / "serialcomm" / ".lock");
         },
         [&] { EXPECT_FALSE(fs::exists(outside / "created")) << "a file made through the link"; }},
        {"the map is writable by others",
         [&] {
             fs::create_directories(map / "serialcomm");
             fs::create_directories(map / "dosdevices");
             writeValue(map / "serialcomm" / "00000001.value", "\\Device\\QE_COM0\nCOM7\n");
             // Write access for others on the root makes OpenFolder refuse the whole map, even
             // though both subfolders are sound.
             fs::permissions(map, fs::perms::others_write, fs::perm_options::add);
         },
         [] {}},
        {"the values are writable by the group",
         [&] {
             fs::create_directories(map / "serialcomm");
             fs::create_directories(map / "dosdevices");
             writeValue(map / "serialcomm" / "00000001.value", "\\Device\\QE_COM0\nCOM7\n");
             fs::permissions(map / "serialcomm", fs::perms::group_write, fs::perm_options::add);
         },
         [] {}},
    };
    // Each case is planted afresh, and every reader and writer must then fail without touching
    // anything outside the map.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(map);
        fs::remove_all(outside);
        c.plant();
        auto key = SerialCommKey::Open(map);
        // A key with values is expected only where serialcomm itself was left sound.
        EXPECT_EQ(key && !key->values().empty(), c.valuesTrusted);
        EXPECT_FALSE(ResolveComName(map, "COM7"));
        const auto removed = RemovePort(map, "\\Device\\QE_COM0");
        EXPECT_FALSE(removed);
        const auto added = RegisterPort(map, "\\Device\\QE_COM1", "COM8", "/dev/null");
        EXPECT_FALSE(added);
        // The writer's error must name the map's path, so the log shows which map was refused.
        EXPECT_NE(added.error.find(map.string()), std::string::npos) << added.error;
        c.checkOutside();
    }

    // Another user's folder, as root sees one in /tmp.
    if (::geteuid() == 0) {
        fs::remove_all(map);
        ASSERT_TRUE(RegisterPort(map, "\\Device\\QE_COM0", "COM7", "/dev/null"));
        ASSERT_EQ(::chown((map / "serialcomm").c_str(), 12345, 12345), 0);
        EXPECT_FALSE(SerialCommKey::Open(map));
        EXPECT_FALSE(RemovePort(map, "\\Device\\QE_COM0"));
    }
}

TEST_F(DeviceMapTest, AFifoInAValuesPlaceNeitherBlocksNorCounts) {
    ASSERT_TRUE(SetValue(root_, "\\Device\\Before", "COM3"));
    // The FIFO sits between two real value files under a valid value name, so the reader must skip
    // it and still see the value after it.
    ASSERT_EQ(::mkfifo((root_ / "serialcomm" / "00000002.value").c_str(), 0644), 0);
    std::ofstream(root_ / "serialcomm" / "00000003.value") << "\\Device\\QE_COM0\nCOM7\n";
    // Runs in a child so that an open which blocked is ended by the alarm instead of hanging the
    // whole test run.
    const auto readers = InChild([&] {
        auto key = SerialCommKey::Open(root_);
        return key && key->values().size() == 2 && key->values()[1].data == "COM7" ? 0 : 1;
    });
    EXPECT_EQ(readers, 0) << "the reader blocked on the FIFO or took it for a value";
    // An automatic COM name makes RegisterPort read every value file too, so the writer must also
    // get past the FIFO.
    const auto writers = InChild([&] { return RegisterPort(root_, "\\Device\\QE_COM1", "", "/dev/null") ? 0 : 1; });
    EXPECT_EQ(writers, 0) << "the writer blocked on the FIFO";
}

TEST_F(DeviceMapTest, ConcurrentWritersLoseNothing) {
    // Two threads each add 40 differently named values; the writer lock must keep them from taking
    // the same sequence number, so all 80 appear.
    constexpr int perWriter = 40;
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([this, w] {
            for (int i = 0; i < perWriter; ++i)
                SetValue(root_, "\\Device\\W" + std::to_string(w) + "_" + std::to_string(i), "COM1");
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(Values().size(), 2u * perWriter);
    // Every temporary file must be gone after each successful add.
    for (const auto& e : fs::directory_iterator(root_ / "serialcomm"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

}  // namespace
}  // namespace benchory::devicemap
