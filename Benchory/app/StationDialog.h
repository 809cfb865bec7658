// The main dialog: its widgets with their control identifiers, the tab pages,
// timer 2 and the About box, around the Qt-free StationShell.
#pragma once

#include "PhoneThread.h"
#include "QtOperator.h"
#include "StationShell.h"
#include "WidgetControls.h"

#include <QDialog>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QIcon;
class QLabel;
class QTabBar;
class QStackedWidget;

namespace benchory {

// The application's icon at every size it is drawn in.
QIcon ApplicationIcon();

class StationDialog : public QDialog {
public:
    // op: the operator to use; null means the Qt message boxes and dialogs.
    // pinnedPort: the only diagnostic port this dialog serves; none: the first found.
    explicit StationDialog(Operator* op = nullptr, std::optional<std::string> pinnedPort = std::nullopt,
                           QWidget* parent = nullptr);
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

    // An operation or a detection tick runs on the phone thread.
    bool busy() const { return phone_ && phone_->busy(); }
    // The line under the banner: the step now running, or where the phone is.
    QString statusText() const;
    // Called with each text the status line takes, for a watcher that must
    // not miss a short step between two repaints.
    void setStatusObserver(std::function<void(const QString&)> observer) { statusObserver_ = std::move(observer); }
    // Off: timer 2's ticks are skipped, for a driver that ticks by hand.
    void setAutoDetection(bool on) { autoDetection_ = on; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    // Timer 2 as the shell drives it.
    class TimerAdapter : public DetectionTimer {
    public:
        explicit TimerAdapter(QTimer& timer) : timer_(timer) {}
        // A tick on the phone thread starts and stops it on the dialog's.
        void Start(std::uint32_t periodMs) override {
            CallOn(&timer_, [&] { timer_.start(int(periodMs)); });
        }
        void Stop() override {
            CallOn(&timer_, [&] { timer_.stop(); });
        }

    private:
        QTimer& timer_;
    };

    void BuildWidgets();
    void RunCloseDown();
    void AskToFinish();
    // Runs job on the phone thread unless one runs already.
    void RunOnPhone(std::function<void()> job);
    void AfterJob();
    void ShowWhereThePhoneIs();
    void ShowStep(const std::string& name, long done, long total);

    WidgetControls controls_;
    QtOperator qtOperator_;
    Operator* operator_;
    QTimer timer_;
    TimerAdapter timerAdapter_{timer_};
    QTabBar* tabs_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    GuiControls guiControls_{controls_, this};
    std::unique_ptr<GuiOperator> guiOperator_;
    GuiProgress guiProgress_{this, [this](const std::string& n, long d, long t) { ShowStep(n, d, t); },
                             [this](const std::string& text) { outcome_ = QString::fromStdString(text); }};
    // How the last operation ended when no message said so; kept until the next one.
    QString outcome_;
    QLabel* status_ = nullptr;
    std::function<void(const QString&)> statusObserver_;
    void SetStatus(const QString& text);
    std::unique_ptr<StationShell> shell_;
    bool closedDown_ = false;
    bool closing_ = false;
    bool autoDetection_ = true;
    // Last, so that it goes first: its thread ends before what its jobs use.
    std::unique_ptr<PhoneThread> phone_;
};

}  // namespace benchory
