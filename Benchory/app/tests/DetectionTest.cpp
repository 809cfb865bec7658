// The detection tick against a real emulated phone: which road it finds, what
// it enables, what it tells the operator, and that ticks never overlap.
#include "DialogHarness.h"

#include "StationTable.h"
#include "TavikSim.h"

#include <QEventLoop>
#include <QTabBar>
#include <QTimer>

#include <algorithm>

namespace benchory::dialogtest {
namespace {

using tavik::sim::testing::SimOptions;
using tavik::sim::testing::TavikSim;

// What a phone in calibration mode on the serial road is expected to enable.
const std::set<int> allControls = Range(control::first, control::last);
// What a phone answering on the remote road is expected to enable: the identifiers 1019 to 1033
// and the two mode buttons.
const std::set<int> remoteControls = Join(Range(1019, 1033), {control::factoryMode, control::downloadMode});

// rfind from position 0 matches only at the start of text.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class DialogDetection : public DialogTest {
protected:
    // Starts the emulated phone and points the dialog's roads at it.
    bool StartPhone(const std::string& mode) {
        SimOptions options;
        options.mode = mode;
        std::string error;
        // A non-fatal failure, so the caller's ASSERT_TRUE stops the test.
        if (!sim.start(options, &error)) {
            ADD_FAILURE() << "tavik-sim: " << error;
            return false;
        }
        sim.exportRuntimeDir();
        return true;
    }

    // Waits until the phone's status shows key=value, after a mode change or an unplug.
    bool WaitForStatus(const std::string& key, const std::string& value) {
        // Gives the phone up to 10 seconds to report the new state.
        return RunEventsUntil([&] { return sim.status()[key] == value; }, 10000);
    }

    // Outlives the dialog, which TearDown closes first.
    TavikSim sim;
};

TEST_F(DialogDetection, CalibrationPhoneIsTakenAndEverythingEnabledBeforeTheContactReads) {
    ASSERT_TRUE(StartPhone("calibration"));
    OpenDialog();

    // A snapshot taken at the contact's first wait, while the tick is still running; timerActive
    // starts true so a snapshot never taken cannot pass the check on the timer.
    struct {
        bool seen = false, labelShown = false, timerActive = true;
        std::string port, label;
        std::set<int> enabled;
    } atContact;
    op.atFirstWait = [&] {
        atContact.seen = true;
        atContact.port = shell().comPortName;
        atContact.label = controls().GetText(control::comPortLabel);
        atContact.labelShown = controls().IsVisible(control::comPortLabel);
        atContact.enabled = EnabledControls(controls());
        atContact.timerActive = dialog().detectionTimer().isActive();
    };
    shell().DetectionTick();

    ASSERT_TRUE(atContact.seen) << "the calibration contact never began";
    EXPECT_EQ(atContact.port, "COM7");
    EXPECT_EQ(atContact.label, "COM port: COM7");
    EXPECT_TRUE(atContact.labelShown);
    EXPECT_EQ(atContact.enabled, allControls);
    // The timer is stopped for the length of the contact, and restarted at 1000 ms once it is
    // over.
    EXPECT_FALSE(atContact.timerActive);
    // The contact reads the stations, then the identity, each with its own messages.
    const auto messages = op.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(StartsWith(messages.front(), "Reset FTM State ")) << messages.front();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](auto& m) { return StartsWith(m, "Read FSN "); }));
    EXPECT_EQ(shell().comLinkUp, 1);
    EXPECT_EQ(shell().rapiLinkUp, 0);
    EXPECT_TRUE(dialog().detectionTimer().isActive());
    EXPECT_EQ(dialog().detectionTimer().interval(), 1000);

    // While the port stays listed nothing is asked or read again.
    op.Clear();
    shell().DetectionTick();
    EXPECT_TRUE(op.events().empty());
    EXPECT_EQ(shell().comPortName, "COM7");
    EXPECT_EQ(EnabledControls(controls()), allControls);
}

struct ModeCase {
    const char* name;
    const char* fault;
    const char* message;
};

// Gives test failures a readable name for the parameter.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << "fault " << c.fault; }

class DialogNotInCalibrationMode : public DialogDetection, public testing::WithParamInterface<ModeCase> {};

TEST_P(DialogNotInCalibrationMode, OneMessageWithTheModeAndNothingEnabled) {
    ASSERT_TRUE(StartPhone("calibration"));
    // Makes the emulated phone answer the mode query with the given byte, or not answer at all.
    ASSERT_TRUE(sim.command(std::string("fault ") + GetParam().fault).ok);
    OpenDialog();

    for (int tick = 0; tick < 2; ++tick) {
        SCOPED_TRACE(testing::Message() << "tick " << tick);
        shell().DetectionTick();
        // op's messages are not cleared between ticks, so still exactly one after the second tick
        // means that tick showed none.
        EXPECT_EQ(op.messages(), std::vector<std::string>{GetParam().message});
        EXPECT_EQ(EnabledControls(controls()), std::set<int>{});
        EXPECT_EQ(shell().comPortName, "COM7");
        EXPECT_EQ(shell().comLinkUp, 1);
        EXPECT_EQ(controls().GetText(control::comPortLabel), "COM port: COM7");
        EXPECT_TRUE(controls().IsVisible(control::comPortLabel));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, DialogNotInCalibrationMode,
                         testing::Values(
                             ModeCase{"Mode01", "mode-byte 1", "UE not entry calibration mode!(Mode = 0x01)\t"},
                             ModeCase{"ModeFF", "mode-byte 255", "UE not entry calibration mode!(Mode = 0xFF)\t"},
                             ModeCase{"NoReply", "no-reply 1", "UE not entry calibration mode!(Mode = 0x00)\t"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogDetection, TimerDrivesTicksThatNeverOverlapEvenWhileAMessageIsOpen) {
    ASSERT_TRUE(StartPhone("calibration"));
    ASSERT_TRUE(sim.command("fault mode-byte 1").ok);
    OpenDialog();

    // Connected after the dialog's own slot, so this counts finished ticks.
    int ticks = 0;
    // Slots run in the order they were connected, so this one counts a tick only after the
    // dialog's slot has finished it.
    QObject::connect(&dialog().detectionTimer(), &QTimer::timeout, &dialog(), [&] { ++ticks; });
    int ticksWhileOpen = -1;
    bool timerActiveWhileOpen = true;
    // Holds the first message open for 2.5 s; with a 1000 ms interval about two ticks would fire
    // inside it if the timer were left running.
    op.onEvent = [&](const ScriptedOperator::Event&) {
        timerActiveWhileOpen = dialog().detectionTimer().isActive();
        // A message box runs its own event loop for as long as it is open.
        const int before = ticks;
        QEventLoop box;
        QTimer::singleShot(2500, &box, &QEventLoop::quit);
        box.exec();
        ticksWhileOpen = ticks - before;
    };

    // At least three ticks within 30 seconds, yet only the first message ever appears.
    ASSERT_TRUE(RunEventsUntil([&] { return ticks >= 3; }, 30000)) << ticks << " ticks";
    EXPECT_EQ(ticksWhileOpen, 0);
    EXPECT_FALSE(timerActiveWhileOpen);
    EXPECT_EQ(op.messages().size(), 1u);
}

TEST_F(DialogDetection, RemotePhoneEnablesTheStatePageHidesTheLabelAndIsReadOnce) {
    ProgramFolderLock lock;
    ASSERT_TRUE(StartPhone("normal"));
    // One station done, so the lists show what the phone holds.
    ASSERT_TRUE(sim.writeWord(productionParamOffset + stationTable[0].stateOffset, stateDone));
    OpenDialog();
    // As if an earlier tick had seen a port.
    controls().Show(control::comPortLabel, true);

    for (int tick = 0; tick < 2; ++tick) {
        SCOPED_TRACE(testing::Message() << "tick " << tick);
        shell().DetectionTick();
        EXPECT_EQ(shell().rapiLinkUp, 1);
        EXPECT_EQ(shell().comLinkUp, 0);
        EXPECT_EQ(shell().comPortName, "");
        EXPECT_EQ(EnabledControls(controls()), remoteControls);
        EXPECT_FALSE(controls().IsVisible(control::comPortLabel));
        // Not cleared between ticks: a single message over two ticks shows the state is read only
        // once.
        EXPECT_EQ(op.messages(), std::vector<std::string>{"Read FTM state ok!\t"});
    }
    EXPECT_EQ(controls().Selection(stationTable[0].listId), listItemDone);
    EXPECT_EQ(controls().Selection(stationTable[1].listId), listItemToDo);
}

TEST_F(DialogDetection, RemoteContactShowsTheStatePageAndLeavesTheTabControlDisabled) {
    ProgramFolderLock lock;
    ASSERT_TRUE(StartPhone("normal"));
    OpenDialog();
    // The operator had opened "FTM Info" while the phone was in calibration mode.
    auto* tabs = qobject_cast<QTabBar*>(controls().Widget(control::tab));
    ASSERT_NE(tabs, nullptr);
    // Page 1 hides the Set button, which the next assertion checks.
    tabs->setCurrentIndex(1);
    ASSERT_FALSE(controls().IsVisible(control::set));

    int pageAtContact = -1;
    // Records the page at the moment the contact first waits, to show the page is switched before
    // the contact reads.
    op.atFirstWait = [&] { pageAtContact = tabs->currentIndex(); };
    shell().DetectionTick();
    ASSERT_EQ(shell().rapiLinkUp, 1);
    EXPECT_EQ(pageAtContact, 0);
    EXPECT_EQ(tabs->currentIndex(), 0);
    // The state page's controls, its three further controls and the tab bar are visible, while the
    // tab bar stays disabled.
    EXPECT_EQ(VisibleControls(controls()), Join(Join(Range(1019, 1033), {1035, 1037, 1038}), {control::tab}));
    EXPECT_FALSE(controls().IsEnabled(control::tab));
}

class DialogPhoneGone : public DialogDetection, public testing::WithParamInterface<const char*> {};

TEST_P(DialogPhoneGone, NextTickClearsTheLinksResetsTheLabelAndDisablesAll) {
    ProgramFolderLock lock;
    ASSERT_TRUE(StartPhone(GetParam()));
    OpenDialog();
    shell().DetectionTick();
    ASSERT_TRUE(shell().comLinkUp || shell().rapiLinkUp);
    ASSERT_FALSE(EnabledControls(controls()).empty());
    // Remembered so the unplugged tick can be shown to reset only the label's text, not whether it
    // shows.
    const bool labelShown = controls().IsVisible(control::comPortLabel);

    ASSERT_TRUE(sim.command("unplug").ok);
    op.Clear();
    shell().DetectionTick();
    EXPECT_EQ(shell().comPortName, "");
    EXPECT_EQ(shell().comLinkUp, 0);
    EXPECT_EQ(shell().rapiLinkUp, 0);
    EXPECT_EQ(controls().GetText(control::comPortLabel), "COM port: ");
    EXPECT_EQ(controls().IsVisible(control::comPortLabel), labelShown);
    EXPECT_EQ(EnabledControls(controls()), std::set<int>{});
    EXPECT_TRUE(op.events().empty());
}

INSTANTIATE_TEST_SUITE_P(BootModes, DialogPhoneGone, testing::Values("calibration", "normal"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(DialogDetection, EachRoadKeepsItsOwnFlagUntilNeitherAnswers) {
    ProgramFolderLock lock;
    ASSERT_TRUE(StartPhone("normal"));
    OpenDialog();
    shell().DetectionTick();
    ASSERT_EQ(shell().rapiLinkUp, 1);
    ASSERT_EQ(op.messages(), std::vector<std::string>{"Read FTM state ok!\t"});

    // The port appears while the remote flag is up: it is taken and queried.
    ASSERT_TRUE(sim.command("mode calibration").ok);
    // The mode change takes effect on the phone after the command returns; the diag status tells
    // when the port is up.
    ASSERT_TRUE(WaitForStatus("diag", "1"));
    op.Clear();
    shell().DetectionTick();
    EXPECT_EQ(shell().comPortName, "COM7");
    EXPECT_EQ(shell().comLinkUp, 1);
    EXPECT_EQ(shell().rapiLinkUp, 1);
    // With both flags up the serial road decides: everything is enabled and the calibration
    // contact runs.
    EXPECT_EQ(EnabledControls(controls()), allControls);
    EXPECT_EQ(controls().GetText(control::comPortLabel), "COM port: COM7");
    ASSERT_FALSE(op.messages().empty());
    EXPECT_TRUE(StartsWith(op.messages().front(), "Reset FTM State ")) << op.messages().front();

    // The port goes while the remote API answers: the serial road stays chosen
    // and the remote contact does not run again.
    ASSERT_TRUE(sim.command("mode normal").ok);
    // The remote API answers again before the tick, yet comLinkUp stays 1 and nothing is asked.
    ASSERT_TRUE(WaitForStatus("rapi", "1"));
    op.Clear();
    shell().DetectionTick();
    EXPECT_EQ(shell().comPortName, "COM7");
    EXPECT_EQ(shell().comLinkUp, 1);
    EXPECT_EQ(shell().rapiLinkUp, 1);
    EXPECT_EQ(EnabledControls(controls()), allControls);
    EXPECT_TRUE(op.events().empty());

    // Only when neither road answers are both flags, the port name and every control cleared.
    ASSERT_TRUE(sim.command("unplug").ok);
    shell().DetectionTick();
    EXPECT_EQ(shell().comPortName, "");
    EXPECT_EQ(shell().comLinkUp, 0);
    EXPECT_EQ(shell().rapiLinkUp, 0);
    EXPECT_EQ(EnabledControls(controls()), std::set<int>{});
}

}  // namespace
}  // namespace benchory::dialogtest
