// Faults an operator met on the real dialog: station lists that showed a
// state nobody read, the reminder lost on the "FTM Info" page, a missing
// icon, a cut About caption, window frames with a minimise button, and a
// serial number shown and written in the wrong code page.
#include "DialogHarness.h"

#include "ScriptedOperator.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>

namespace benchory::dialogtest {
namespace {

using DialogFindings = DialogTest;

TEST_F(DialogFindings, StationListsStartWithNoSelectionAndKeepItAfterAFailedFirstContactRead) {
    OpenDialog();
    auto expectNoSelection = [&](const char* when) {
        for (int list = 1027; list <= 1032; ++list) {
            SCOPED_TRACE(testing::Message() << when << ", list " << list);
            EXPECT_EQ(controls().Selection(list), -1);
            auto* combo = qobject_cast<QComboBox*>(controls().Widget(list));
            ASSERT_NE(combo, nullptr);
            EXPECT_EQ(combo->currentText(), "");
        }
    };
    expectNoSelection("at start");

    // A first contact on a port whose phone does not answer: both reads fail.
    shell().comLinkUp = 1;
    shell().comPortName = "COM93";
    shell().OnCalibrationContact();
    ASSERT_FALSE(op.messages().empty());
    EXPECT_EQ(op.messages().front(), "Reset FTM State error!\t");
    expectNoSelection("after the failed read");
}

TEST_F(DialogFindings, TheReminderUnderDownloadModeShowsOnBothPages) {
    OpenDialog();
    dialog().show();
    auto* reminder = dialog().findChild<QLabel*>(QStringLiteral("reminder"));
    ASSERT_NE(reminder, nullptr);
    auto* tabs = qobject_cast<QTabBar*>(controls().Widget(control::tab));
    ASSERT_NE(tabs, nullptr);
    for (int page : {1, 0, 1}) {
        tabs->setCurrentIndex(page);
        EXPECT_TRUE(reminder->isVisible()) << "page " << page;
    }
}

TEST_F(DialogFindings, WindowAndAboutBoxCarryTheIconAndTheAboutCaptionFits) {
    OpenDialog();
    const QIcon icon = dialog().windowIcon();
    ASSERT_FALSE(icon.isNull());
    // The small and the big icon are drawn at their own sizes, not scaled from one.
    for (int size : {16, 32}) EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;

    auto about = dialog().MakeAboutBox();
    EXPECT_EQ(about->windowTitle(), QString::fromUtf8("About Tavik急救箱V1.0"));
    auto* shown = about->findChild<QLabel*>(QStringLiteral("aboutIcon"));
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(shown->pixmap().isNull());
    about->show();
    ASSERT_TRUE(RunEventsUntil([&] { return about->isVisible(); }, 5000));
    const int caption = QFontMetrics(QApplication::font()).horizontalAdvance(about->windowTitle());
    EXPECT_GE(about->width(), caption + StationDialog::aboutCaptionMargin);
}

TEST_F(DialogFindings, EveryWindowHasACloseButtonOnlyAndTheDialogCannotBeLostByMinimising) {
    OpenDialog();
    QtOperator qt(&dialog());
    auto message = qt.MakeMessageBox(QMessageBox::NoIcon, "Set TAT Mode ok!\t", QMessageBox::Ok);
    auto question = qt.MakeMessageBox(QMessageBox::Question, "Sure?\t", QMessageBox::Yes | QMessageBox::No);
    auto about = dialog().MakeAboutBox();
    const std::pair<const char*, QWidget*> windows[] = {
        {"main dialog", &dialog()}, {"message", message.get()}, {"question", question.get()}, {"about", about.get()}};
    for (const auto& [name, window] : windows) {
        SCOPED_TRACE(name);
        const Qt::WindowFlags flags = window->windowFlags();
        // Without the customize hint the frame's buttons are left to the window manager.
        EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
        EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
        EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    }

    dialog().show();
    dialog().setWindowState(Qt::WindowMinimized);
    RunEventsUntil([] { return false; }, 200);
    EXPECT_FALSE(dialog().windowState() & Qt::WindowMinimized);
}

}  // namespace
}  // namespace benchory::dialogtest
