// The phone thread: every exchange with the phone runs here, one job at a
// time, so the dialog's thread only paints, takes clicks and asks the
// operator. The wrappers below carry the operations' calls on the dialog's
// controls and on the operator over to the dialog's thread and wait for them.
#pragma once

#include "DialogControls.h"
#include "Operator.h"
#include "StepProgress.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <type_traits>

namespace benchory {

// Runs f on the thread of context and waits for it; directly when already there.
template <class F>
auto CallOn(QObject* context, F&& f) -> decltype(f()) {
    if (QThread::currentThread() == context->thread()) return f();
    if constexpr (std::is_void_v<decltype(f())>) {
        QMetaObject::invokeMethod(context, [&] { f(); }, Qt::BlockingQueuedConnection);
    } else {
        decltype(f()) result{};
        QMetaObject::invokeMethod(context, [&] { result = f(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

class PhoneThread {
public:
    // Runs ask on the thread of gui and waits for its answer. On a phone
    // thread, a detection tick handed over by RunTick meanwhile runs here
    // inside the wait, as a tick runs inside an open modal box's own loop.
    template <class F>
    static auto AskOn(QObject* gui, F&& f) -> decltype(f()) {
        if constexpr (std::is_void_v<decltype(f())>) {
            WaitForAnswer(gui, [&] { f(); });
        } else {
            decltype(f()) result{};
            WaitForAnswer(gui, [&] { result = f(); });
            return result;
        }
    }

    PhoneThread();
    ~PhoneThread();
    PhoneThread(const PhoneThread&) = delete;
    PhoneThread& operator=(const PhoneThread&) = delete;

    // Starts job on the phone thread unless one runs already (then false:
    // nothing is queued). done runs afterwards on the caller's thread.
    bool Run(std::function<void()> job, std::function<void()> done = nullptr);
    // Runs job there and waits for it, the caller's events still served.
    void RunAndWait(std::function<void()> job);
    bool busy() const { return busy_; }

    // A detection tick: started like Run when the phone thread is idle; while
    // a job other than a tick waits for the operator's answer, run inside that
    // wait; otherwise skipped (false). Never two ticks at once.
    bool RunTick(std::function<void()> tick, std::function<void()> done = nullptr);

    // Jobs started and not yet finished in the whole process.
    static int pending();

private:
    static void WaitForAnswer(QObject* gui, const std::function<void()>& ask);
    void ServeTicksUntil(const bool& answered);

    QThread thread_;
    QObject* worker_;
    QObject home_;
    bool busy_ = false;
    // The running job is a tick (dialog's thread only).
    bool tickRunning_ = false;

    // Between the dialog's thread and the phone thread.
    std::mutex mutex_;
    std::condition_variable wake_;
    int answerWaits_ = 0;
    bool tickHandedOver_ = false;
    std::deque<std::function<void()>> ticks_;
};

// The operator on the dialog's thread.
class GuiOperator : public Operator {
public:
    GuiOperator(Operator& inner, QObject* gui) : inner_(inner), gui_(gui) {}
    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    std::optional<std::string> BrowseForFolder(const std::string& title, const std::string& start) override;
    std::optional<std::string> OpenFile(const std::string& filter, const std::string& start) override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;

private:
    Operator& inner_;
    QObject* gui_;
};

// The dialog's controls on the dialog's thread.
class GuiControls : public DialogControls {
public:
    GuiControls(DialogControls& inner, QObject* gui) : inner_(inner), gui_(gui) {}
    void Enable(int id, bool enable) override;
    bool IsEnabled(int id) const override;
    void Show(int id, bool show) override;
    bool IsVisible(int id) const override;
    void SetText(int id, const std::string& text) override;
    std::string GetText(int id) const override;
    std::optional<std::string> GetPhoneText(int id) const override;
    void AddItem(int id, const std::string& text) override;
    int ItemCount(int id) const override;
    std::string ItemText(int id, int index) const override;
    void Select(int id, int index) override;
    int Selection(int id) const override;
    void SelectAllAndFocus(int id) override;

private:
    DialogControls& inner_;
    QObject* gui_;
};

// Progress reported from the phone thread, shown by a callback on the dialog's
// thread without waiting for it.
class GuiProgress : public StepProgress {
public:
    GuiProgress(QObject* gui, std::function<void(const std::string&, long, long)> show,
                std::function<void(const std::string&)> outcome)
        : gui_(gui), show_(std::move(show)), outcome_(std::move(outcome)) {}
    void Step(const std::string& name, long done, long total) override;
    void Outcome(const std::string& text) override;

private:
    QObject* gui_;
    std::function<void(const std::string&, long, long)> show_;
    std::function<void(const std::string&)> outcome_;
};

}  // namespace benchory
