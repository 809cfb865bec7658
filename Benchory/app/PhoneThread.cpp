#include "PhoneThread.h"

#include <QEventLoop>

namespace benchory {

namespace {
std::atomic<int> pendingJobs{0};
// The PhoneThread whose thread this is; none on any other thread.
thread_local PhoneThread* current = nullptr;
}

int PhoneThread::pending() { return pendingJobs.load(); }

PhoneThread::PhoneThread() : worker_(new QObject) {
    thread_.setObjectName(QStringLiteral("phone"));
    worker_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
    QMetaObject::invokeMethod(worker_, [this] { current = this; }, Qt::QueuedConnection);
}

PhoneThread::~PhoneThread() {
    thread_.quit();
    thread_.wait();
}

bool PhoneThread::Run(std::function<void()> job, std::function<void()> done) {
    if (busy_) return false;
    busy_ = true;
    ++pendingJobs;
    QMetaObject::invokeMethod(
        worker_,
        [this, job = std::move(job), done = std::move(done)]() mutable {
            job();
            QMetaObject::invokeMethod(
                &home_,
                [this, done = std::move(done)] {
                    busy_ = false;
                    if (done) done();
                    --pendingJobs;
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return true;
}

bool PhoneThread::RunTick(std::function<void()> tick, std::function<void()> done) {
    if (!busy_) {
        tickRunning_ = true;
        return Run(std::move(tick), [this, done = std::move(done)] {
            tickRunning_ = false;
            if (done) done();
        });
    }
    if (tickRunning_) return false;
    std::lock_guard lock(mutex_);
    if (answerWaits_ == 0 || tickHandedOver_) return false;
    tickHandedOver_ = true;
    ticks_.push_back([this, tick = std::move(tick), done = std::move(done)]() mutable {
        tick();
        if (done) QMetaObject::invokeMethod(&home_, std::move(done), Qt::QueuedConnection);
    });
    wake_.notify_all();
    return true;
}

void PhoneThread::WaitForAnswer(QObject* gui, const std::function<void()>& ask) {
    if (QThread::currentThread() == gui->thread()) return ask();
    PhoneThread* self = current;
    if (!self) {
        QMetaObject::invokeMethod(gui, ask, Qt::BlockingQueuedConnection);
        return;
    }
    bool answered = false;
    QMetaObject::invokeMethod(
        gui,
        [self, &ask, &answered] {
            ask();
            std::lock_guard lock(self->mutex_);
            answered = true;
            self->wake_.notify_all();
        },
        Qt::QueuedConnection);
    self->ServeTicksUntil(answered);
}

void PhoneThread::ServeTicksUntil(const bool& answered) {
    std::unique_lock lock(mutex_);
    ++answerWaits_;
    for (;;) {
        wake_.wait(lock, [&] { return answered || !ticks_.empty(); });
        if (answered) break;
        auto tick = std::move(ticks_.front());
        ticks_.pop_front();
        lock.unlock();
        tick();
        lock.lock();
        tickHandedOver_ = false;
    }
    --answerWaits_;
    // A tick handed over as the answer came is dropped, as a box closed
    // before its timer fired would never have run it.
    if (!ticks_.empty()) {
        ticks_.clear();
        tickHandedOver_ = false;
    }
}

void PhoneThread::RunAndWait(std::function<void()> job) {
    QEventLoop loop;
    bool finished = false;
    // One job at a time: let a running one end first.
    while (busy_) loop.processEvents(QEventLoop::WaitForMoreEvents);
    Run(std::move(job), [&] {
        finished = true;
        loop.quit();
    });
    if (!finished) loop.exec();
}

// The boxes and pickers are modal: detection ticks may run while they are open.
void GuiOperator::ShowMessage(const std::string& text) {
    PhoneThread::AskOn(gui_, [&] { inner_.ShowMessage(text); });
}
bool GuiOperator::AskYesNo(const std::string& text) {
    return PhoneThread::AskOn(gui_, [&] { return inner_.AskYesNo(text); });
}
std::optional<std::string> GuiOperator::BrowseForFolder(const std::string& title, const std::string& start) {
    return PhoneThread::AskOn(gui_, [&] { return inner_.BrowseForFolder(title, start); });
}
std::optional<std::string> GuiOperator::OpenFile(const std::string& filter, const std::string& start) {
    return PhoneThread::AskOn(gui_, [&] { return inner_.OpenFile(filter, start); });
}
void GuiOperator::BeginWaitCursor() { CallOn(gui_, [&] { inner_.BeginWaitCursor(); }); }
void GuiOperator::EndWaitCursor() { CallOn(gui_, [&] { inner_.EndWaitCursor(); }); }

void GuiControls::Enable(int id, bool enable) { CallOn(gui_, [&] { inner_.Enable(id, enable); }); }
bool GuiControls::IsEnabled(int id) const { return CallOn(gui_, [&] { return inner_.IsEnabled(id); }); }
void GuiControls::Show(int id, bool show) { CallOn(gui_, [&] { inner_.Show(id, show); }); }
bool GuiControls::IsVisible(int id) const { return CallOn(gui_, [&] { return inner_.IsVisible(id); }); }
void GuiControls::SetText(int id, const std::string& text) { CallOn(gui_, [&] { inner_.SetText(id, text); }); }
std::string GuiControls::GetText(int id) const { return CallOn(gui_, [&] { return inner_.GetText(id); }); }
std::optional<std::string> GuiControls::GetPhoneText(int id) const {
    return CallOn(gui_, [&] { return inner_.GetPhoneText(id); });
}
void GuiControls::AddItem(int id, const std::string& text) { CallOn(gui_, [&] { inner_.AddItem(id, text); }); }
int GuiControls::ItemCount(int id) const { return CallOn(gui_, [&] { return inner_.ItemCount(id); }); }
std::string GuiControls::ItemText(int id, int index) const {
    return CallOn(gui_, [&] { return inner_.ItemText(id, index); });
}
void GuiControls::Select(int id, int index) { CallOn(gui_, [&] { inner_.Select(id, index); }); }
int GuiControls::Selection(int id) const { return CallOn(gui_, [&] { return inner_.Selection(id); }); }
void GuiControls::SelectAllAndFocus(int id) { CallOn(gui_, [&] { inner_.SelectAllAndFocus(id); }); }

void GuiProgress::Step(const std::string& name, long done, long total) {
    // Not waited for: a step is news, the operation need not stop for it.
    QMetaObject::invokeMethod(gui_, [show = show_, name, done, total] { show(name, done, total); },
                              Qt::QueuedConnection);
}

void GuiProgress::Outcome(const std::string& text) {
    QMetaObject::invokeMethod(gui_, [outcome = outcome_, text] { outcome(text); }, Qt::QueuedConnection);
}

}  // namespace benchory
