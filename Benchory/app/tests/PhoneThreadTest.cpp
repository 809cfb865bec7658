// The phone thread: while an exchange with the phone is held up, the dialog's
// thread still serves its events, and a click meant for the dialog is dropped
// rather than run once the exchange has ended.
#include "DialogHarness.h"
#include "LibraryCalls.h"

#include "TavikSim.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

namespace benchory::dialogtest {
namespace {

using tavik::sim::testing::SimOptions;
using tavik::sim::testing::TavikSim;

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class DialogPhoneThread : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        std::string error;
        SimOptions options;
        options.mode = "calibration";
        ASSERT_TRUE(sim.start(options, &error)) << error;
        sim.exportRuntimeDir();
    }

    // A press and a release in the middle of the widget, as a mouse gives them.
    static void ClickWithTheMouse(QWidget* widget) {
        const QPointF centre = QRectF(widget->rect()).center();
        const QPointF global = widget->mapToGlobal(centre);
        for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, centre, global, Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(widget, &event);
        }
    }

    TavikSim sim;
};

TEST_F(DialogPhoneThread, DialogServesEventsDuringAHeldExchangeAndDropsClicks) {
    OpenDialog().show();
    shell().DetectionTick();
    ASSERT_EQ(shell().comLinkUp, 1);
    auto* reset = qobject_cast<QAbstractButton*>(controls().Widget(control::reset));
    ASSERT_NE(reset, nullptr);
    ASSERT_TRUE(reset->isEnabled() && reset->isVisible());

    // Not a mouse click while idle: the button does run then.
    ClickWithTheMouse(reset);
    ASSERT_TRUE(RunEventsUntil([&] { return !dialog().busy() && !op.messages().empty(); }, 60000));
    ASSERT_TRUE(StartsWith(op.messages().front(), "Reset FTM State ")) << op.messages().front();

    // The engine's pings now go unanswered for a while: "Read" waits on them.
    ASSERT_TRUE(sim.command("fault ping-after 4").ok);
    op.Clear();
    qobject_cast<QAbstractButton*>(controls().Widget(control::read))->click();
    ASSERT_TRUE(dialog().busy());

    bool served = false, busyWhenServed = false;
    QTimer::singleShot(0, &dialog(), [&] {
        served = true;
        busyWhenServed = dialog().busy();
        // A click on an enabled button while the phone thread works.
        if (reset->isEnabled()) ClickWithTheMouse(reset);
    });
    // What the status line says while the phone thread works.
    std::set<std::string> shown;
    dialog().setStatusObserver([&](const QString& text) { shown.insert(text.toStdString()); });
    ASSERT_TRUE(RunEventsUntil([&] { return served && !dialog().busy(); }, 120000));
    dialog().setStatusObserver({});
    // The unanswered pings last long enough to be seen, each with its count.
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](auto& t) {
        return StartsWith(t, "Waiting for the phone: ping ") && t.find(" of 40") != std::string::npos;
    })) << testing::PrintToString(shown);
    EXPECT_EQ(dialog().statusText().toStdString(), "Phone on COM7, calibration mode");
    EXPECT_TRUE(busyWhenServed) << "the posted event waited for the exchange to end";
    EXPECT_TRUE(reset->isEnabled());

    // Nothing left over runs later either.
    RunEventsUntil([] { return false; }, 500);
    const auto messages = op.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(StartsWith(messages.front(), "Read FSN ")) << messages.front();
    EXPECT_TRUE(std::none_of(messages.begin(), messages.end(),
                             [](auto& m) { return StartsWith(m, "Reset FTM State "); }));
}

TEST_F(DialogPhoneThread, TicksRunWhileAButtonsMessageIsOpen) {
    OpenDialog().show();
    shell().DetectionTick();
    ASSERT_EQ(shell().comLinkUp, 1);
    ASSERT_FALSE(EnabledControls(controls()).empty());
    dialog().detectionTimer().setInterval(50);
    op.Clear();

    // The operator leaves the button's message open while the phone goes away.
    bool opened = false, disabledWhileOpen = false, linkDownWhileOpen = false;
    op.onEvent = [&](const ScriptedOperator::Event&) {
        if (opened) return;
        opened = true;
        EXPECT_TRUE(sim.command("unplug").ok);
        // A message box runs its own event loop for as long as it is open.
        QEventLoop box;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &box, [&] {
            if (EnabledControls(controls()).empty()) box.quit();
        });
        poll.start(20);
        QTimer::singleShot(60000, &box, &QEventLoop::quit);
        box.exec();
        disabledWhileOpen = EnabledControls(controls()).empty();
        linkDownWhileOpen = shell().comLinkUp == 0 && shell().comPortName.empty();
    };
    qobject_cast<QAbstractButton*>(controls().Widget(control::reset))->click();
    ASSERT_TRUE(RunEventsUntil([&] { return opened && !dialog().busy(); }, 120000));
    EXPECT_TRUE(disabledWhileOpen) << "no tick ran while the message was open";
    EXPECT_TRUE(linkDownWhileOpen);
    ASSERT_FALSE(op.messages().empty());
    EXPECT_TRUE(StartsWith(op.messages().front(), "Reset FTM State ")) << op.messages().front();
    EXPECT_EQ(op.messages().size(), 1u) << testing::PrintToString(op.messages());
    EXPECT_EQ(EnabledControls(controls()), std::set<int>{});
}

TEST_F(DialogPhoneThread, StatusLineKeepsTheLastSilentOutcomeUntilTheNextOperation) {
    ProgramFolderLock lock;
    TempFolder backups;
    // The only file in the folder: the backup the engine made.
    auto madeBackup = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(backups.path()))
            names.push_back(entry.path().filename().string());
        return names.size() == 1 ? names.front() : testing::PrintToString(names);
    };
    struct Case {
        int button;
        // After the operation: what the status line must end with.
        std::function<std::string()> outcome;
    };
    const Case cases[] = {
        {control::backupRadio, [&] { return "; Radio data backed up to " + madeBackup(); }},
        {control::factoryMode, [] { return std::string("; Phone restarting into factory mode"); }},
    };
    OpenDialog().show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        ASSERT_TRUE(RunEventsUntil([&] { return shell().comLinkUp == 1 && !dialog().busy(); }, 60000));
        op.PickNext(backups.path().string());
        qobject_cast<QAbstractButton*>(controls().Widget(c.button))->click();
        ASSERT_TRUE(RunEventsUntil([&] { return !dialog().busy(); }, 120000));
        const std::string outcome = c.outcome();
        if (c.button == control::backupRadio) {
            EXPECT_TRUE(outcome.ends_with(".rad") && outcome.find("Radio_") != std::string::npos) << outcome;
        }
        auto says = [&] {
            const std::string text = dialog().statusText().toStdString();
            return text.size() > outcome.size() && text.ends_with(outcome);
        };
        EXPECT_TRUE(says()) << dialog().statusText().toStdString();
        // Detection goes on; the outcome stays beside where the phone is.
        int ticks = 0;
        QObject::connect(&dialog().detectionTimer(), &QTimer::timeout, &dialog(), [&] { ++ticks; });
        dialog().detectionTimer().start(50);
        ASSERT_TRUE(RunEventsUntil([&] { return ticks >= 3 && !dialog().busy(); }, 60000));
        EXPECT_TRUE(says()) << dialog().statusText().toStdString();
        if (c.button == control::factoryMode) break;
        // The next operation starts afresh.
        op.Clear();
        ASSERT_TRUE(RunEventsUntil([&] { return shell().comLinkUp == 1 && !dialog().busy(); }, 60000));
        qobject_cast<QAbstractButton*>(controls().Widget(control::reset))->click();
        ASSERT_TRUE(RunEventsUntil([&] { return !dialog().busy(); }, 120000));
        EXPECT_EQ(dialog().statusText().toStdString(), "Phone on COM7, calibration mode");
    }
}

TEST_F(DialogPhoneThread, StatusLineCountsTheBytesOfAPacedBackup) {
    ProgramFolderLock lock;
    TempFolder backups;
    OpenDialog().show();
    shell().DetectionTick();
    ASSERT_EQ(shell().comLinkUp, 1);
    // At the line's real speed the record takes over half a second to arrive.
    ASSERT_TRUE(sim.command("fault pace-115200 1").ok);
    std::vector<std::string> shown;
    dialog().setStatusObserver([&](const QString& text) { shown.push_back(text.toStdString()); });
    op.PickNext(backups.path().string());
    qobject_cast<QAbstractButton*>(controls().Widget(control::backupRadio))->click();
    ASSERT_TRUE(RunEventsUntil([&] { return !dialog().busy(); }, 120000));
    dialog().setStatusObserver({});

    std::vector<double> kib;
    for (const auto& text : shown) {
        double done = 0;
        char unit[8] = {};
        if (StartsWith(text, "Radio data: ") &&
            std::sscanf(text.c_str(), "Radio data: %lf of 6.7 %3s", &done, unit) == 2 && std::string(unit) == "KiB")
            kib.push_back(done);
    }
    ASSERT_GE(kib.size(), 3u) << testing::PrintToString(shown);
    EXPECT_EQ(kib.front(), 0.0);
    EXPECT_EQ(kib.back(), 6.7);
    EXPECT_TRUE(std::is_sorted(kib.begin(), kib.end())) << testing::PrintToString(shown);
}

TEST_F(DialogPhoneThread, StatusLineSaysWhereThePhoneIs) {
    OpenDialog();
    EXPECT_EQ(dialog().statusText().toStdString(), "No phone");
    dialog().detectionTimer().setInterval(50);
    ASSERT_TRUE(RunEventsUntil([&] { return shell().comLinkUp == 1 && !dialog().busy(); }, 60000));
    EXPECT_EQ(dialog().statusText().toStdString(), "Phone on COM7, calibration mode");
}

TEST_F(DialogPhoneThread, CloseDuringARestoreWaitsForItThenClosesDownOnce) {
    ProgramFolderLock lock;
    TempFolder backups;
    OpenDialog().show();
    shell().DetectionTick();
    ASSERT_EQ(shell().comLinkUp, 1);
    auto click = [&](int id) { qobject_cast<QAbstractButton*>(controls().Widget(id))->click(); };

    op.PickNext(backups.path().string());
    click(control::backupRadio);
    ASSERT_TRUE(RunEventsUntil([&] { return !dialog().busy(); }, 120000));
    std::filesystem::path backup;
    for (const auto& entry : std::filesystem::directory_iterator(backups.path())) backup = entry.path();
    ASSERT_EQ(backup.extension(), ".rad");

    // A slow line, so that the restore is still writing when the close comes.
    ASSERT_TRUE(sim.command("fault pace-115200 1").ok);
    op.Clear();
    op.PickNext(backup.string());
    op.AnswerNext(true);
    bool asked = false, stillOpen = false, closedDownEarly = true;
    op.onEvent = [&](const ScriptedOperator::Event&) {
        if (asked) return;
        asked = true;
        // Once the operator has confirmed, the close arrives (as SIGTERM brings it).
        QTimer::singleShot(0, &dialog(), [&] {
            ClearLibraryCalls();
            dialog().close();
            stillOpen = dialog().isVisible() && dialog().busy();
            closedDownEarly = !LibraryCalls().empty();
        });
    };
    click(control::restoreRadio);
    ASSERT_TRUE(RunEventsUntil([&] { return asked && !dialog().isVisible(); }, 180000));
    EXPECT_TRUE(stillOpen);
    EXPECT_FALSE(closedDownEarly);
    EXPECT_EQ(LibraryCalls(), (std::vector<std::string>{"EngineStop", "QeRemoteUninit"}));
    // The restore ran to its end and was not reported failed.
    for (const auto& m : op.messages()) EXPECT_EQ(m.find("error"), std::string::npos) << m;
    // Neither a second close nor Escape runs the close-down again.
    dialog().close();
    EXPECT_EQ(LibraryCalls().size(), 2u);
}

}  // namespace
}  // namespace benchory::dialogtest
