// A dialog pinned to one diagnostic port (--port) serves the phone on that
// port and never touches the others of the shared device map.
#include "DialogHarness.h"

#include "TavikSim.h"

#include <cctype>

namespace benchory::dialogtest {
namespace {

namespace fs = std::filesystem;
using tavik::sim::testing::SimOptions;
using tavik::sim::testing::TavikSim;

class DialogPinnedPort : public DialogTest {
protected:
    // Starts an emulator in calibration mode on COM3 and on COM4, both in one device map, and
    // waits up to 10 s each for its link under dosdevices, so the map is complete before any
    // dialog opens.
    void SetUp() override {
        DialogTest::SetUp();
        // The emulators inherit it: both register in the one map.
        setenv("BENCHORY_DEVICEMAP", (map.path() / "devicemap").c_str(), 1);
        for (const char* port : {"COM3", "COM4"}) {
            auto phone = std::make_unique<TavikSim>();
            SimOptions options;
            options.mode = "calibration";
            options.extraArgs = {"--com", port};
            std::string error;
            ASSERT_TRUE(phone->start(options, &error)) << port << ": " << error;
            phones.push_back(std::move(phone));
            std::string link = port;
            // The links in dosdevices are looked up by lowercase name: "COM4" becomes "com4".
            for (auto& c : link) c = char(std::tolower(static_cast<unsigned char>(c)));
            ASSERT_TRUE(RunEventsUntil([&] { return fs::is_symlink(map.path() / "devicemap" / "dosdevices" / link); },
                                       10000))
                << port;
        }
    }
    // The base closes the dialog first, so no dialog is still using the phones when they are
    // stopped.
    void TearDown() override {
        DialogTest::TearDown();
        phones.clear();
        unsetenv("BENCHORY_DEVICEMAP");
    }

    // nullopt leaves the dialog unpinned; a string pins it to that port.
    std::unique_ptr<StationDialog> Open(std::optional<std::string> port) {
        return std::make_unique<StationDialog>(&op, std::move(port));
    }

    TempFolder map;
    std::vector<std::unique_ptr<TavikSim>> phones;
};

TEST_F(DialogPinnedPort, ThePinnedPortIsTakenAndNoOtherIsTouched) {
    // Only what the COM3 emulator logs after this point is checked.
    const std::size_t firstLogBefore = phones[0]->log().size();
    {
        // The pin is given in lowercase, yet the shell reports the port as "COM4".
        auto dialog = Open("com4");
        dialog->shell().DetectionTick();
        EXPECT_EQ(dialog->shell().comPortName, "COM4");
        EXPECT_EQ(dialog->controls().GetText(control::comPortLabel), "COM port: COM4");
        EXPECT_FALSE(op.messages().empty());
        dialog->close();
    }
    // The block has ended, so the dialog is closed and destroyed before the log is read.
    const std::string since = phones[0]->log().substr(firstLogBefore);
    EXPECT_EQ(since.find("diag:"), std::string::npos) << since;
    EXPECT_EQ(since.find("nv:"), std::string::npos) << since;

    // Without the option the first port of the map is taken, as ever.
    op.Clear();
    auto unpinned = Open(std::nullopt);
    unpinned->shell().DetectionTick();
    EXPECT_EQ(unpinned->shell().comPortName, "COM3");
    unpinned->close();
}

TEST_F(DialogPinnedPort, APinnedPortThatIsNotThereIsNotReplacedByAnother) {
    auto dialog = Open("COM9");
    dialog->shell().DetectionTick();
    // A pinned port missing from the map leaves both links down and raises no operator event,
    // rather than falling back to COM3.
    EXPECT_EQ(dialog->shell().comPortName, "");
    EXPECT_EQ(dialog->shell().comLinkUp, 0);
    EXPECT_EQ(dialog->shell().rapiLinkUp, 0);
    EXPECT_TRUE(op.events().empty());
    dialog->close();
}

}  // namespace
}  // namespace benchory::dialogtest
