// The real tavik-sim program, driven through its control socket.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <limits>
#include <poll.h>
#include <thread>

#include "ControlClient.h"
#include "DeviceMap.h"
#include "Faults.h"
#include "StationTable.h"
#include "TavikSim.h"

namespace tavik::sim {
namespace {

using testing::SimOptions;
using testing::TavikSim;

// Runs "tavik-sim ctl ARGS..." against runtimeDir; its exit code and output.
std::pair<int, std::string> RunCtl(const std::filesystem::path& runtimeDir,
                                   const std::vector<std::string>& words) {
    // The child gets an environment holding only TAVIK_SIM_DIR, so no inherited variable can point
    // it at another phone.
    std::vector<std::string> args{TavikSim::program().string(), "ctl"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string dirEntry = "TAVIK_SIM_DIR=" + runtimeDir.string();
    char* envp[] = {dirEntry.data(), nullptr};

    int out[2];
    if (::pipe(out) != 0) return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end; the parent closes its own copy before
    // reading, so read sees end of file once the child exits.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[1024];
    // The output is read to end of file before waitpid, so a child that writes more than the pipe
    // holds cannot block; nothing is read when the spawn failed.
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(out[0]);
    // A failed spawn gives -1 with no output, and so does a child that ended by a signal.
    if (rc != 0) return {-1, ""};
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// lstat makes a symbolic link report its own mode, not its target's; st is zeroed, so a missing
// path gives mode 0 and fails every check on it.
mode_t ModeOf(const std::filesystem::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode;
}

TEST(Emulator, StartsBootedWithPrivateSocketsAndPhoneFiles) {
    TavikSim sim;
    std::string error;
    // Default options mean normal mode, a 20 ms boot delay and a start that waits for the boot, so
    // status can be read at once.
    ASSERT_TRUE(sim.start({}, &error)) << error;

    auto status = sim.status();
    EXPECT_EQ(status["plugged"], "1");
    EXPECT_EQ(status["booted"], "1");
    EXPECT_EQ(status["mode"], "normal");
    EXPECT_EQ(status["boot-mode"], "normal");
    EXPECT_EQ(status["boot-count"], "1");
    EXPECT_EQ(status["rapi"], "1");
    EXPECT_EQ(status["programs"], "0");

    // Every socket must be a socket with mode 0600 and the runtime folder must be 0700, so only
    // the owner can reach the phone.
    for (const auto& socket : {sim.controlSocket(), sim.phoneControlSocket(), sim.rapiSocket()}) {
        EXPECT_TRUE(S_ISSOCK(ModeOf(socket))) << socket;
        EXPECT_EQ(ModeOf(socket) & 0777, 0600u) << socket;
    }
    EXPECT_EQ(ModeOf(sim.runtimeDir()) & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_regular_file(sim.phoneRoot() / "Windows" / "System" / "System.mky"));
    EXPECT_TRUE(std::filesystem::is_directory(sim.phoneRoot() / "Program Files"));
    // 1u << 20 is 1 MiB, the size the flash image must have.
    EXPECT_EQ(std::filesystem::file_size(sim.flashImage()), 1u << 20);

    // The store list names the flash image under its profile, after another store.
    std::ifstream stores(sim.storeList());
    // Only the first two lines are read: the image must be on the second line and absent from the
    // first.
    std::string first, second;
    std::getline(stores, first);
    std::getline(stores, second);
    EXPECT_EQ(second, "DSK1:\tMSFlash\t" + sim.flashImage().string());
    EXPECT_EQ(first.find("MSFlash"), std::string::npos);

    EXPECT_TRUE(sim.waitForLog("booted in normal mode (boot 1)"));
}

TEST(Emulator, CtlExitCodesAndClearErrors) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());

    // Structured bindings are used so the loop below can reuse the names code and text without
    // clashing.
    auto [code, out] = RunCtl(sim.runtimeDir(), {"status"});
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("booted=1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n.\n"), std::string::npos) << "the terminator is not printed";

    const struct {
        std::vector<std::string> words;
        const char* reply;
    } errors[] = {
        {{"bogus"}, "error: unknown command 'bogus'"},
        {{"mode"}, "error: usage: mode normal|calibration"},
        {{"mode", "download"}, "error: unknown mode 'download'"},
        {{"fault", "no-such-knob", "1"}, "error: unknown fault 'no-such-knob'"},
        {{"fault", "slow-program", "soon"}, "error: fault slow-program: not a number"},
        {{"fault", "refuse-start", "2"}, "error: fault refuse-start: value out of range 0 to 1"},
        {{"flash"}, "error: phone is not in download mode"},
        {{"wait-booted", "-5"}, "error: wait-booted: milliseconds must be 0 to"},
    };
    // Every refused request must make ctl exit with 1 and print the emulator's error line first.
    for (const auto& c : errors) {
        auto [errorCode, text] = RunCtl(sim.runtimeDir(), c.words);
        EXPECT_EQ(errorCode, 1) << c.words[0];
        EXPECT_TRUE(text.starts_with(c.reply)) << text;
    }
    // "-1" is a value, not an option of ctl.
    EXPECT_EQ(RunCtl(sim.runtimeDir(), {"fault", "fail-write-after", "-1"}).first, 0);

    // Nothing was changed by the refused requests.
    auto status = sim.status();
    EXPECT_EQ(status["boot-count"], "1");
    EXPECT_EQ(status["fault.refuse-start"], "0");

    // 2000 characters go beyond maxRequestLength; the request goes through command() directly,
    // without ctl.
    const std::string tooLong(2000, 'x');
    EXPECT_TRUE(sim.command(tooLong).first.starts_with("error: request too long"));

    // A fresh empty folder with no emulator in it: ctl must exit with 2, distinct from the 1 of a
    // refused request.
    std::string missing = ::testing::TempDir() + "no-phone-XXXXXX";
    ASSERT_NE(::mkdtemp(missing.data()), nullptr);
    EXPECT_EQ(RunCtl(missing, {"status"}).first, 2);
    std::filesystem::remove_all(missing);
}

TEST(Emulator, CtlHelpListsEveryRequestAndEveryKnobWithItsRange) {
    std::string missing = ::testing::TempDir() + "no-phone-XXXXXX";
    ASSERT_NE(::mkdtemp(missing.data()), nullptr);
    // Help needs no running phone, so it is asked of an empty folder that is removed at once.
    const auto [code, help] = RunCtl(missing, {"--help"});
    std::filesystem::remove_all(missing);
    EXPECT_EQ(code, 0);
    for (const auto& form : CommandForms()) EXPECT_NE(help.find(form.usage), std::string::npos) << form.usage;
    for (const auto& knob : Faults::knobs()) {
        // The range text each knob's help line must hold: min 0, max 1 and off 0 give "0 to 1 (off
        // 0)", while a max equal to the largest int64 is written as "and up".
        const std::string range = std::to_string(knob.min) +
                                  (knob.max == std::numeric_limits<std::int64_t>::max()
                                       ? " and up"
                                       : " to " + std::to_string(knob.max)) +
                                  " (off " + std::to_string(knob.off) + ")";
        // Each knob must have its own line, starting with two spaces, its name and a space; only
        // that line is searched, so text on a neighbouring line does not count.
        const auto line = help.find("  " + std::string(knob.name) + " ");
        ASSERT_NE(line, std::string::npos) << knob.name << "\n" << help;
        // For a last line without a line end, find returns npos and substr takes the rest of the
        // text.
        const std::string text = help.substr(line, help.find('\n', line) - line);
        EXPECT_NE(text.find(range), std::string::npos) << text;
        EXPECT_NE(text.find(knob.meaning), std::string::npos) << text;
    }
}

TEST(Emulator, FaultKnobsSetAndClearedShowInStatus) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    // Each knob gets a value other than its off value, so status can show that the setting took
    // effect.
    for (const char* request : {"fault refuse-start 1", "fault refuse-delete 1",
                                "fault fail-write-after 100", "fault drop-connection 1",
                                "fault slow-program 800"})
        ASSERT_TRUE(sim.command(request).ok) << request;
    auto status = sim.status();
    EXPECT_EQ(status["fault.refuse-start"], "1");
    EXPECT_EQ(status["fault.refuse-delete"], "1");
    EXPECT_EQ(status["fault.fail-write-after"], "100");
    EXPECT_EQ(status["fault.drop-connection"], "1");
    EXPECT_EQ(status["fault.slow-program"], "800");

    ASSERT_TRUE(sim.command("fault clear").ok);
    status = sim.status();
    EXPECT_EQ(status["fault.refuse-start"], "0");
    // Clearing restores each knob's off value, which is -1 for fail-write-after rather than 0.
    EXPECT_EQ(status["fault.fail-write-after"], "-1");
    EXPECT_EQ(status["fault.slow-program"], "0");
    EXPECT_TRUE(sim.waitForLog("fault slow-program set to 800"));
}

TEST(Emulator, RebootWaitsTheBootDelayAndCountsBoots) {
    TavikSim sim;
    SimOptions options;
    // A 1.5 second boot delay leaves time to see the phone down right after the reboot.
    options.bootDelayMs = 1500;
    ASSERT_TRUE(sim.start(options));
    EXPECT_EQ(sim.status()["boot-delay-ms"], "1500");

    ASSERT_TRUE(sim.command("reboot").ok);
    auto down = sim.status();
    // While the phone is down, boot-count is still 1: the count rises only when a boot completes.
    EXPECT_EQ(down["booted"], "0");
    EXPECT_EQ(down["mode"], "off");
    EXPECT_EQ(down["rapi"], "0");
    EXPECT_EQ(down["boot-count"], "1");
    // A wait of 0 fails at once with its own message while the phone is still down.
    EXPECT_EQ(sim.command("wait-booted 0").first, "error: not booted within 0 ms");

    EXPECT_TRUE(sim.waitBooted());
    auto up = sim.status();
    EXPECT_EQ(up["booted"], "1");
    EXPECT_EQ(up["boot-count"], "2");
    EXPECT_EQ(up["rapi"], "1");
}

TEST(Emulator, ThePhoneControlSocketServesOnlyARestart) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    // A transport failure is turned into a not-ok reply whose first line names the error, so the
    // comparisons below still print something useful.
    const auto phoneRequest = [&](std::string_view request) {
        std::string error;
        const auto reply = SendControlRequest(sim.phoneControlSocket(), request, &error, 10000);
        return reply ? ParseReply(*reply) : Reply{false, "no reply: " + error, {}};
    };

    // A program on the phone may restart it and nothing more.
    for (const char* request : {"quit", "fault refuse-start 1", "fault clear", "unplug", "plug",
                                "mode calibration", "flash", "status", "dump", "wait-booted 0"}) {
        // The command word is everything before the first space, the name the refusal quotes, for
        // instance "fault" for "fault refuse-start 1".
        const std::string word(std::string_view(request).substr(0, std::string_view(request).find(' ')));
        EXPECT_EQ(phoneRequest(request).first, "error: '" + word + "' is not served on this socket");
    }
    // An unknown word is reported as unknown, not as unserved on this socket.
    EXPECT_EQ(phoneRequest("bogus").first, "error: unknown command 'bogus'");
    auto status = sim.status();
    // The same pid shows that quit was not served; the other values show that the fault, unplug
    // and mode requests changed nothing.
    EXPECT_EQ(status["pid"], std::to_string(sim.pid())) << "still the same emulator";
    EXPECT_EQ(status["fault.refuse-start"], "0");
    EXPECT_EQ(status["plugged"], "1");
    EXPECT_EQ(status["boot-mode"], "normal");

    EXPECT_TRUE(phoneRequest("reboot").ok);
    ASSERT_TRUE(sim.waitBooted());
    EXPECT_EQ(sim.status()["boot-count"], "2");
}

TEST(Emulator, UnplugTakesTheRoadsAwayUntilPlug) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(sim.command("unplug").ok);
    auto status = sim.status();
    EXPECT_EQ(status["plugged"], "0");
    // Unplugging leaves the phone booted and only takes the remote API away; a reboot while
    // unplugged keeps it away.
    EXPECT_EQ(status["booted"], "1");
    EXPECT_EQ(status["rapi"], "0");
    ASSERT_TRUE(sim.command("reboot").ok);
    ASSERT_TRUE(sim.waitBooted());
    EXPECT_EQ(sim.status()["rapi"], "0");

    ASSERT_TRUE(sim.command("plug").ok);
    status = sim.status();
    EXPECT_EQ(status["plugged"], "1");
    EXPECT_EQ(status["rapi"], "1");
    // Plugging back brings the remote API up without another boot, so boot-count stays at 2.
    EXPECT_EQ(status["boot-count"], "2");
}

TEST(Emulator, BootModeChangeRestartsIntoIt) {
    TavikSim sim;
    SimOptions options;
    options.mode = "calibration";
    ASSERT_TRUE(sim.start(options));
    auto status = sim.status();
    EXPECT_EQ(status["mode"], "calibration");
    EXPECT_EQ(status["rapi"], "0");

    ASSERT_TRUE(sim.command("mode normal").ok);
    ASSERT_TRUE(sim.waitBooted());
    status = sim.status();
    EXPECT_EQ(status["mode"], "normal");
    EXPECT_EQ(status["boot-mode"], "normal");
    EXPECT_EQ(status["boot-count"], "2");

    ASSERT_TRUE(sim.command("mode normal").ok);  // no change, no restart
    EXPECT_EQ(sim.status()["boot-count"], "2");
}

TEST(Emulator, DownloadFlagAtBootUntilFlashed) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    // The download request is written straight into the flash image while the emulator runs, as
    // the phone's own programs would write it.
    ASSERT_TRUE(sim.writeWord(benchory::downloadModeFlagOffset, benchory::downloadModeRequest));
    EXPECT_EQ(sim.status()["mode"], "normal") << "the flag counts at the next boot only";

    ASSERT_TRUE(sim.command("reboot").ok);
    ASSERT_TRUE(sim.waitBooted());
    auto status = sim.status();
    EXPECT_EQ(status["mode"], "download");
    EXPECT_EQ(status["rapi"], "0");
    EXPECT_EQ(sim.dump()["download-flag"], "0xFFFF0000");

    // The configured boot mode does not leave download mode.
    ASSERT_TRUE(sim.command("mode calibration").ok);
    ASSERT_TRUE(sim.waitBooted());
    EXPECT_EQ(sim.status()["mode"], "download");

    ASSERT_TRUE(sim.command("unplug").ok);
    EXPECT_EQ(sim.command("flash").first, "error: phone is unplugged");
    ASSERT_TRUE(sim.command("plug").ok);

    // Flashing boots into the configured mode, calibration from the earlier request; boot-count 4
    // counts the start, the reboot, the mode change and the flash.
    ASSERT_TRUE(sim.command("flash").ok);
    ASSERT_TRUE(sim.waitBooted());
    status = sim.status();
    EXPECT_EQ(status["mode"], "calibration");
    EXPECT_EQ(status["boot-count"], "4");
    // After flashing, the flag reads 0xFFFFFFFF, the same value a fresh image shows for its flags.
    EXPECT_EQ(sim.readWord(benchory::downloadModeFlagOffset), 0xFFFFFFFFu);
}

TEST(Emulator, DumpDecodesTheRecords) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    auto erased = sim.dump();
    EXPECT_EQ(erased["ftm-flag"], "0xFFFFFFFF");
    std::string erasedFsn;
    // Each of the 64 FSN bytes of a fresh image is shown as a four-character escape.
    for (int i = 0; i < 64; ++i) erasedFsn += "\\xFF";
    EXPECT_EQ(erased["fsn"], erasedFsn);
    // The parameter block is dumped as hex, two characters per byte, as the 14 characters for the
    // 7 bytes of "SN-0042" below show.
    EXPECT_EQ(erased["production-param"], std::string(320, 'F'));

    std::array<std::uint8_t, benchory::productionParamSize> param{};
    // The FSN holds a backslash and a 0x01 byte; the dump must escape both, the backslash as \x5C
    // so it cannot be taken for the start of an escape.
    const std::string fsn = "SN-0042\\\x01";
    std::copy(fsn.begin(), fsn.end(), param.begin());
    // Even stations get stateDone and odd ones stateToDo, each stored little-endian at its own
    // offset within the block.
    for (std::size_t i = 0; i < benchory::stationCount; ++i) {
        benchory::StoreLe32(param.data() + benchory::stationTable[i].stateOffset,
                            i % 2 ? benchory::stateToDo : benchory::stateDone);
    }
    ASSERT_TRUE(sim.writeFlash(benchory::productionParamOffset, param));
    ASSERT_TRUE(sim.writeWord(benchory::ftmFlagInfoOffset, benchory::ftmFlagRaised));

    auto dump = sim.dump();
    EXPECT_EQ(dump["ftm-flag"], "0xFFFF0000");
    EXPECT_EQ(dump["fsn"], "SN-0042\\x5C\\x01");
    EXPECT_EQ(dump["state.Calibration"], "0x00000000");
    EXPECT_EQ(dump["state.Final Test"], "0xFFFF0000");
    EXPECT_EQ(dump["state.Write IMEI"], "0xFFFF0000");
    EXPECT_EQ(dump["production-param"].substr(0, 14), "534E2D30303432");
    EXPECT_EQ(dump["download-flag"], "0xFFFFFFFF");
}

TEST(Emulator, PhonesSideBySideAndOneFolderOnePhone) {
    // Each object has its own temporary folder, so a reboot of the first must leave the second's
    // boot-count at 1.
    TavikSim first, second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(first.command("reboot").ok);
    ASSERT_TRUE(first.waitBooted());
    EXPECT_EQ(first.status()["boot-count"], "2");
    EXPECT_EQ(second.status()["boot-count"], "1");

    // A third object on the first's folder: its emulator must exit with status 1, which start()
    // reports on seeing the child end, and its destructor keeps the folder because this object
    // does not own it.
    TavikSim intruder(first.runtimeDir());
    std::string error;
    EXPECT_FALSE(intruder.start({}, &error));
    EXPECT_NE(error.find("status 1"), std::string::npos) << error;
    // The refused one removed nothing of the phone that serves the folder.
    EXPECT_TRUE(first.command("status").ok);
    EXPECT_EQ(first.status()["boot-count"], "2");
}

TEST(Emulator, FlashImagePersistsAcrossRuns) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    // A value unlike any the emulator writes itself, so reading it back after the restart shows
    // the image was kept.
    ASSERT_TRUE(sim.writeWord(benchory::ftmFlagInfoOffset, 0x12345678));
    std::string error;
    ASSERT_TRUE(sim.stop(&error)) << error;
    EXPECT_FALSE(std::filesystem::exists(sim.controlSocket())) << "removed at clean shutdown";
    EXPECT_FALSE(std::filesystem::exists(sim.rapiSocket())) << "removed at clean shutdown";
    EXPECT_FALSE(std::filesystem::exists(sim.phoneControlSocket())) << "removed at clean shutdown";

    // The same object starts again on the same folders: boot-count starts over at 1 while the
    // flash content is kept.
    ASSERT_TRUE(sim.start());
    EXPECT_EQ(sim.dump()["ftm-flag"], "0x12345678");
    EXPECT_EQ(sim.status()["boot-count"], "1");
}

TEST(Emulator, SigtermShutsDownCleanly) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    // kill does not reap after SIGTERM, so waitExit collects the status; 0 means the emulator
    // treated the signal as a clean stop.
    sim.kill(SIGTERM);
    EXPECT_EQ(sim.waitExit(std::chrono::seconds(30)), 0);
    EXPECT_FALSE(std::filesystem::exists(sim.controlSocket()));
    EXPECT_TRUE(sim.waitForLog("stopped"));
}

TEST(Emulator, KilledMidFlashLeavesAWholeImage) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(sim.writeWord(benchory::ftmFlagInfoOffset, benchory::ftmFlagRaised));
    ASSERT_TRUE(sim.writeWord(benchory::downloadModeFlagOffset, benchory::downloadModeRequest));
    ASSERT_TRUE(sim.command("reboot").ok);
    ASSERT_TRUE(sim.waitBooted());

    // The flash request goes out and the emulator dies without waiting for it.
    std::thread flasher([&] { sim.command("flash", 2000); });
    sim.kill(SIGKILL);
    flasher.join();

    // The image keeps its full size, and the flag reads either the old request or the erased
    // value, never a mixture.
    EXPECT_EQ(std::filesystem::file_size(sim.flashImage()), 1u << 20);
    const auto flag = sim.readWord(benchory::downloadModeFlagOffset);
    ASSERT_TRUE(flag);
    EXPECT_TRUE(*flag == benchory::downloadModeRequest || *flag == 0xFFFFFFFF) << std::hex << *flag;
    EXPECT_EQ(sim.readWord(benchory::ftmFlagInfoOffset), benchory::ftmFlagRaised);

    // The next emulator takes over the folder the dead one left behind.
    std::string error;
    // The new emulator must take over the folder the killed one left behind, and find the flash
    // content it had.
    ASSERT_TRUE(sim.start({}, &error)) << error;
    EXPECT_EQ(sim.dump()["ftm-flag"], "0xFFFF0000");
}

// Starts "tavik-sim run" on runtimeDir expecting a refusal: its exit code
// and standard error, or -1 when it did not end (it was then killed).
std::pair<int, std::string> RunRefused(const std::filesystem::path& runtimeDir, std::vector<std::string> args) {
    // The caller's arguments follow the program's own; --boot-delay 0 makes a run that is not
    // refused boot at once.
    args.insert(args.begin(), {TavikSim::program().string(), "run", "--boot-delay", "0"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string dirEntry = "TAVIK_SIM_DIR=" + runtimeDir.string();
    char* envp[] = {dirEntry.data(), nullptr};
    int err[2];
    // The pipe is close-on-exec, while the copy dup2 makes as fd 2 is not, so the child holds the
    // write end only as its stderr.
    if (::pipe2(err, O_CLOEXEC) != 0) return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    std::string text;
    bool ended = false;
    if (rc == 0) {
        char buffer[1024];
        pollfd p{err[0], POLLIN, 0};
        // A refusal comes at once; an emulator that started keeps its stderr open.
        while (!ended && ::poll(&p, 1, 30000) == 1) {
            const ssize_t n = ::read(err[0], buffer, sizeof buffer);
            if (n > 0) text.append(buffer, std::size_t(n));
            ended = n <= 0;
        }
    }
    ::close(err[0]);
    if (rc != 0) return {-1, ""};
    // A child that did not end is killed and reaped, and the -1 with what it printed tells the
    // caller it was not refused.
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ended) return {-1, text};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The folders the emulator writes into must be the user's own: another user
// who made one first, or a device program that put a link in a folder's or a
// file's place, must not steer where the emulator (maybe run as root) writes.
TEST(Emulator, RefusesFoldersOthersCouldSteerAndFollowsNoLinkInThem) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& runtime, const fs::path& state, const fs::path& outside)> plant;
        const char* refusal;  // in the error; nullptr: it starts
        std::function<void(const fs::path& outside)> checkOutside;
    };
    // The outside folder stands for files the emulator must not reach: after each case it must
    // still be empty.
    auto nothingOutside = [](const fs::path& outside) {
        EXPECT_TRUE(fs::is_empty(outside)) << fs::directory_iterator(outside)->path();
    };
    const Case cases[] = {
        {"runtime folder readable by the group",
         [](auto& runtime, auto&, auto&) { fs::permissions(runtime, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add); },
         "must be 0700", nothingOutside},
        {"runtime folder readable by others",
         [](auto& runtime, auto&, auto&) { fs::permissions(runtime, fs::perms::others_read, fs::perm_options::add); },
         "must be 0700", nothingOutside},
        {"state folder writable by the group",
         [](auto&, auto& state, auto&) {
             fs::create_directories(state);
             // owner_all plus group_all gives mode 0770, a state folder the group can write.
             fs::permissions(state, fs::perms::owner_all | fs::perms::group_all);
         },
         "writable by other users", nothingOutside},
        {"state folder is a link",
         [](auto&, auto& state, auto& outside) { fs::create_directory_symlink(outside, state); },
         "not a folder", nothingOutside},
        {"phone root is a link",
         [](auto&, auto& state, auto& outside) {
             fs::create_directories(state);
             fs::create_directory_symlink(outside, state / "root");
         },
         "not a folder", nothingOutside},
        {"a folder of the phone root is a link",
         [](auto&, auto& state, auto& outside) {
             fs::create_directories(state / "root");
             fs::create_directory_symlink(outside, state / "root" / "Windows");
         },
         "not a folder", nothingOutside},
        {"System.mky is a link",
         [](auto&, auto& state, auto& outside) {
             fs::create_directories(state / "root" / "Windows" / "System");
             // A dangling link: an emulator that followed it would create a file named created in
             // the outside folder.
             fs::create_symlink(outside / "created", state / "root" / "Windows" / "System" / "System.mky");
         },
         "System.mky", nothingOutside},
        {"the flash image's lock is a link",
         [](auto&, auto& state, auto& outside) {
             fs::create_directories(state);
             fs::create_symlink(outside / "created", state / "flash.img.lock");
         },
         "flash.img.lock", nothingOutside},
        {"the store list's temporary name is a link",
         [](auto&, auto& state, auto& outside) {
             fs::create_directories(state);
             // A file with known content sits behind the link; this case must start, and the check
             // afterwards shows the store list was not written through the link.
             std::ofstream(outside / "precious") << "precious";
             fs::create_symlink(outside / "precious", state / "stores.tmp");
         },
         nullptr,
         [](const fs::path& outside) {
             std::ifstream in(outside / "precious");
             std::string text((std::istreambuf_iterator<char>(in)), {});
             EXPECT_EQ(text, "precious") << "written through the link";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = ::testing::TempDir() + "tavik-folders-XXXXXX";
        ASSERT_NE(::mkdtemp(base.data()), nullptr);
        // Each case gets its own folders under a fresh base, and the runtime folder is made 0700
        // first, so only what the case plants is wrong.
        const fs::path runtime = fs::path(base) / "runtime", state = fs::path(base) / "state",
                       outside = fs::path(base) / "outside";
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        fs::create_directory(outside);
        c.plant(runtime, state, outside);
        // Cases with a refusal run the program directly to catch its exit code and stderr; the one
        // without is a full start and stop through TavikSim.
        if (c.refusal) {
            const auto [code, text] = RunRefused(runtime, {"--state", state.string()});
            EXPECT_EQ(code, 1) << text;
            EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
        } else {
            // Constructed on an existing folder, so this object never removes it; the whole base
            // is removed at the end of the iteration.
            TavikSim sim(runtime);
            std::string error;
            SimOptions options;
            options.stateDir = state;
            EXPECT_TRUE(sim.start(options, &error)) << error;
            EXPECT_TRUE(sim.stop(&error)) << error;
        }
        // Checked after the emulator has run or refused, whichever happened.
        c.checkOutside(outside);
        fs::remove_all(base);
    }

    // A state folder that another user made first (root can play one).
    if (::geteuid() == 0) {
        std::string base = ::testing::TempDir() + "tavik-folders-XXXXXX";
        ASSERT_NE(::mkdtemp(base.data()), nullptr);
        const fs::path state = fs::path(base) / "state";
        fs::create_directory(state);
        ASSERT_EQ(::chown(state.c_str(), 12345, 12345), 0);
        const auto [code, text] = RunRefused(fs::path(base) / "runtime", {"--state", state.string()});
        EXPECT_EQ(code, 1);
        EXPECT_NE(text.find("owned by another user"), std::string::npos) << text;
        // The refusal must leave the foreign folder untouched.
        EXPECT_TRUE(fs::is_empty(state));
        fs::remove_all(base);
    }
}

TEST(Emulator, MissingParentFoldersAreMadePrivate) {
    namespace fs = std::filesystem;
    std::string base = ::testing::TempDir() + "tavik-parents-XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    // Neither the runtime folder's parents a and a/b nor the state folder's parents c and c/d
    // exist before the start; every folder the emulator creates must end up 0700.
    TavikSim sim(fs::path(base) / "a" / "b" / "runtime");
    SimOptions options;
    options.stateDir = fs::path(base) / "c" / "d" / "state";
    std::string error;
    ASSERT_TRUE(sim.start(options, &error)) << error;
    for (const char* folder : {"a", "a/b", "a/b/runtime", "c", "c/d", "c/d/state"})
        EXPECT_EQ(ModeOf(fs::path(base) / folder) & 0777, 0700u) << folder;
    EXPECT_TRUE(sim.stop(&error)) << error;
    fs::remove_all(base);
}

// The emulator's port leaves the device map with the emulator: when it stops
// on a closed terminal too, and, for one that was killed, when the next one
// takes the folder.
TEST(Emulator, ItsPortLeavesTheDeviceMapWithIt) {
    TavikSim sim;
    SimOptions calibration;
    calibration.mode = "calibration";
    const auto deviceMap = sim.runtimeDir() / "devicemap";
    // Counts the entries under the device map's serial key; a map that cannot be opened counts as
    // 0.
    auto registered = [&] {
        auto key = benchory::devicemap::SerialCommKey::Open(deviceMap);
        return key ? key->values().size() : 0u;
    };
    // SIGHUP stands for a closed terminal and must stop the emulator cleanly; SIGKILL gives it no
    // chance to clean up, so the next start must remove the stale entry.
    for (int signal : {SIGHUP, SIGKILL}) {
        SCOPED_TRACE(signal);
        ASSERT_TRUE(sim.start(calibration));
        ASSERT_EQ(sim.status()["diag"], "1");
        ASSERT_EQ(registered(), 1u);
        sim.kill(signal);  // reaps a killed one itself
        if (signal == SIGKILL) {
            ASSERT_EQ(registered(), 1u);
            // A normal-mode start registers no port itself, so any entry still there would be the
            // dead emulator's.
            ASSERT_TRUE(sim.start());  // normal mode: registers nothing itself
            EXPECT_EQ(registered(), 0u) << "the dead emulator's port is still registered";
            std::string error;
            EXPECT_TRUE(sim.stop(&error)) << error;
        } else {
            // kill does not reap after SIGHUP, so waitExit collects the exit status here.
            EXPECT_EQ(sim.waitExit(std::chrono::seconds(30)), 0) << "a closed terminal is a clean stop";
            EXPECT_EQ(registered(), 0u);
        }
    }
}

}  // namespace
}  // namespace tavik::sim
