// The main dialog: its widgets with their control identifiers, the tab pages,
// timer 2 and the About box, around the Qt-free StationShell.
#pragma once

#include "QtOperator.h"
#include "StationShell.h"
#include "WidgetControls.h"

#include <QDialog>
#include <QTimer>

#include <memory>

class QIcon;
class QTabBar;
class QStackedWidget;

namespace benchory {

// The application's icon at every size it is drawn in.
QIcon ApplicationIcon();

class StationDialog : public QDialog {
public:
    // op: the operator to use; null means the Qt message boxes and dialogs.
    explicit StationDialog(Operator* op = nullptr, QWidget* parent = nullptr);
    ~StationDialog() override;

    StationShell& shell() { return *shell_; }
    WidgetControls& controls() { return controls_; }
    QTimer& detectionTimer() { return timer_; }
    void ShowAbout();
    // The About box, not yet shown.
    std::unique_ptr<QDialog> MakeAboutBox();
    // Room beside the About box's caption for the frame's icon and buttons.
    static constexpr int aboutCaptionMargin = 96;
    void ShowAuditLog();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    // Timer 2 as the shell drives it.
    class TimerAdapter : public DetectionTimer {
    public:
        explicit TimerAdapter(QTimer& timer) : timer_(timer) {}
        void Start(std::uint32_t periodMs) override { timer_.start(int(periodMs)); }
        void Stop() override { timer_.stop(); }

    private:
        QTimer& timer_;
    };

    void BuildWidgets();
    void RunCloseDown();

    WidgetControls controls_;
    QtOperator qtOperator_;
    Operator* operator_;
    QTimer timer_;
    TimerAdapter timerAdapter_{timer_};
    QTabBar* tabs_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    std::unique_ptr<StationShell> shell_;
    bool closedDown_ = false;
};

}  // namespace benchory
