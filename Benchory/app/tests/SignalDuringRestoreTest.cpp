// The benchory program itself on a virtual X display, driven with the mouse
// and keyboard as an operator drives it: SIGTERM while a Radio restore is on
// the line lets the restore finish, then the program closes down once and
// exits with 0.
#include "ChildProgram.h"
#include "NvLayout.h"
#include "RuntimeDir.h"
#include "TavikSim.h"

#include "BackupFile.h"
#include "Messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace benchory::dialogtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// An empty folder of this test's own, removed with its content.
struct Folder {
    Folder() {
        std::string name = (fs::temp_directory_path() / "benchory-signal-XXXXXX").string();
        if (::mkdtemp(name.data())) path = name;
    }
    ~Folder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    fs::path path;
};

// xdotool on the virtual display.
class Pointer {
public:
    Pointer(fs::path xdotool, std::vector<std::string> env) : xdotool_(std::move(xdotool)), env_(std::move(env)) {}
    std::optional<std::string> Run(const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeout = 20s) const {
        return RunToEnd(xdotool_, arguments, env_, timeout);
    }
    // The visible windows of a process.
    std::vector<std::string> Windows(pid_t pid) const {
        std::vector<std::string> ids;
        std::istringstream lines(Run({"search", "--onlyvisible", "--pid", std::to_string(pid), "--class", "."})
                                     .value_or(""));
        for (std::string id; std::getline(lines, id);)
            if (!id.empty()) ids.push_back(id);
        return ids;
    }
    bool Click(const std::string& window, std::pair<int, int> at) const {
        return Run({"mousemove", "--window", window, std::to_string(at.first), std::to_string(at.second), "click",
                    "1"})
            .has_value();
    }

private:
    fs::path xdotool_;
    std::vector<std::string> env_;
};

TEST(DialogProgramOnDisplay, SigtermDuringARestoreLetsItFinishThenClosesDownOnceAndExitsWithZero) {
    const auto xvfb = FindOnPath("Xvfb");
    const auto xdotool = FindOnPath("xdotool");
    if (!xvfb || !xdotool) GTEST_SKIP() << "needs Xvfb and xdotool (scripts/setup installs them)";

    // A display of its own: Xvfb writes the number it took.
    ChildProgram display(*xvfb, {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                         EnvironmentWithout({}));
    ASSERT_TRUE(display.WaitForOutput("\n", 30s)) << "Xvfb did not start";
    const std::string displayName = ":" + display.output().substr(0, display.output().find('\n'));
    auto onDisplay = EnvironmentWithout({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "BENCHORY_DEVICEMAP",
                                         "TAVIK_SIM_DIR", "XAUTHORITY"});
    onDisplay.push_back("DISPLAY=" + displayName);
    onDisplay.push_back("QT_QPA_PLATFORM=xcb");

    // Where the controls sit in the window, as the dialog lays itself out there.
    Folder noPhone;
    auto layoutEnv = onDisplay;
    layoutEnv.push_back("TAVIK_SIM_DIR=" + (noPhone.path / "sim").string());
    const auto layout = RunToEnd(BENCHORY_DIALOG_LAYOUT, {}, layoutEnv, 60s);
    ASSERT_TRUE(layout) << "the layout helper failed";
    std::map<std::string, std::pair<int, int>> at;
    std::istringstream lines(*layout);
    for (std::string name; lines >> name;) lines >> at[name].first >> at[name].second;
    ASSERT_TRUE(at.count("tab1") && at.count("control1007")) << *layout;

    // A phone at the line's real speed whose engine keeps the restore waiting
    // through 39 pings, so that the signal comes while its frames go.
    tavik::sim::testing::TavikSim sim;
    tavik::sim::testing::SimOptions options;
    options.mode = "calibration";
    std::string error;
    ASSERT_TRUE(sim.start(options, &error)) << error;
    ASSERT_TRUE(sim.command("fault pace-115200 1").ok);
    ASSERT_TRUE(sim.command("fault ping-after 39").ok);
    std::vector<std::uint8_t> before(6864);
    ASSERT_TRUE(sim.readFlash(tavik::sim::nv::radioGroupOffset, before));

    // A backup that differs from the phone's record in every byte.
    Folder backups;
    std::vector<std::uint8_t> restored(before.size());
    std::transform(before.begin(), before.end(), restored.begin(), [](std::uint8_t b) { return std::uint8_t(~b); });
    const auto bytes = sorbel::MakeBackup(diagframe::groupRadio, restored, "", std::time(nullptr));
    const fs::path file = backups.path / "other.rad";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

    const fs::path calls = backups.path / "close-down-calls";
    auto env = onDisplay;
    env.push_back("TAVIK_SIM_DIR=" + sim.runtimeDir().string());
    env.push_back(std::string("LD_PRELOAD=") + BENCHORY_CLOSE_DOWN_RECORDER);
    env.push_back("BENCHORY_TEST_CLOSE_DOWN_CALLS=" + calls.string());
    ChildProgram benchory(BENCHORY_PROGRAM, {}, env, backups.path);
    ASSERT_TRUE(benchory.started());

    const Pointer pointer(*xdotool, onDisplay);
    const auto found = pointer.Run({"search", "--sync", "--onlyvisible", "--pid", std::to_string(benchory.pid()),
                                    "--name", "^Tavik"},
                                   60s);
    ASSERT_TRUE(found && !found->empty()) << "no dialog window";
    const std::string window = found->substr(0, found->find('\n'));

    // The FTM Info page, then Restore Radio. The first contact's reads end in
    // message boxes, which the operator closes; the buttons come on once the
    // detection has found the phone, so the operator clicks until the file
    // dialog (the one big window besides the dialog) opens.
    std::string fileDialog;
    for (auto end = Clock::now() + 90s; fileDialog.empty() && Clock::now() < end;) {
        std::string box;
        for (const auto& w : pointer.Windows(benchory.pid())) {
            if (w == window) continue;
            const auto size = pointer.Run({"getwindowgeometry", "--shell", w}).value_or("");
            const auto width = size.find("WIDTH=");
            if (width != std::string::npos && std::stoi(size.substr(width + 6)) >= 400) fileDialog = w;
            else box = w;
        }
        if (!fileDialog.empty()) break;
        if (!box.empty()) {
            pointer.Run({"windowfocus", "--sync", box});
            pointer.Run({"key", "Return"});
        } else {
            ASSERT_TRUE(pointer.Click(window, at["tab1"]));
            std::this_thread::sleep_for(200ms);
            ASSERT_TRUE(pointer.Click(window, at["control1007"]));
        }
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_FALSE(fileDialog.empty()) << "the file dialog did not open";

    // It opens in the program's current folder: the backup's name, then Open
    // (Alt+O, which also works while the name's completion list is up). Keys
    // that come before the dialog is ready are lost: then once more.
    const std::string firstPing = "nv: engine ping 1: ";
    bool pinging = false;
    for (int attempt = 0; attempt < 3 && !pinging; ++attempt) {
        const auto windows = pointer.Windows(benchory.pid());
        if (std::find(windows.begin(), windows.end(), fileDialog) == windows.end()) break;
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(pointer.Run({"windowfocus", "--sync", fileDialog}));
        ASSERT_TRUE(pointer.Run({"key", "ctrl+a"}));
        ASSERT_TRUE(pointer.Run({"type", "--delay", "20", file.filename().string()}));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(pointer.Run({"key", "alt+o"}));
        for (auto end = Clock::now() + 5s; !pinging && Clock::now() < end; std::this_thread::sleep_for(2ms))
            pinging = ReadWhole(sim.runtimeDir() / tavik::sim::phoneLogName).find(firstPing) != std::string::npos;
    }
    ASSERT_TRUE(pinging) << "the restore did not start";
    benchory.signal(SIGTERM);
    const std::string logAtSignal = ReadWhole(sim.runtimeDir() / tavik::sim::phoneLogName);

    EXPECT_EQ(benchory.WaitExit(120s), 0);
    const std::string log = ReadWhole(sim.runtimeDir() / tavik::sim::phoneLogName);
    const std::string write = "nv: engine write of the Radio group";
    EXPECT_EQ(Count(logAtSignal, write), 0u) << "the signal came after the record had gone";
    EXPECT_EQ(Count(log, write), 1u) << log;

    // The record is whole: the restored one, since the close waited for it.
    std::vector<std::uint8_t> after(before.size());
    ASSERT_TRUE(sim.readFlash(tavik::sim::nv::radioGroupOffset, after));
    EXPECT_TRUE(after == restored || after == before) << "the record is mixed";
    EXPECT_TRUE(after == restored) << "the restore did not finish";
    EXPECT_EQ(ReadWhole(calls), "EngineStop\nQeRemoteUninit\n");
}

}  // namespace
}  // namespace benchory::dialogtest
