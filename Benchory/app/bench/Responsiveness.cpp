// Drives the real dialog on a display through first contact, a Read, a Set,
// a Radio backup and a restore, while a 10 ms heartbeat on the dialog's
// thread records the longest gap between two beats: how long the window was
// ever unable to repaint or take a click. measure-responsiveness runs it
// against an emulated phone on a slow line.
#include "ScriptedOperator.h"
#include "StationDialog.h"
#include "StationTable.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using namespace benchory;

namespace {

class Heartbeat {
public:
    Heartbeat() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            if (last_ >= 0 && now - last_ > longest_) longest_ = now - last_;
            last_ = now;
        });
        clock_.start();
        timer_.start(10);
    }
    // The longest gap since the last call, and a new measure from here.
    qint64 Take() {
        const qint64 longest = longest_;
        longest_ = 0;
        return longest;
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    qint64 longest_ = 0;
};

bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BACKUP_FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path folder = fs::absolute(argv[1]);
    QApplication app(argc, argv);
    ScriptedOperator op;
    StationDialog dialog(&op);
    dialog.show();
    Heartbeat beat;
    qint64 worst = 0;

    auto step = [&](const char* name, const std::function<void()>& act, const std::function<bool()>& done) {
        beat.Take();
        act();
        const bool ok = RunUntil(done, 300000);
        const qint64 stall = beat.Take();
        worst = std::max(worst, stall);
        std::printf("%-32s %s, longest stall %lld ms\n", name, ok ? "done" : "NOT DONE", static_cast<long long>(stall));
        std::fflush(stdout);
        return ok;
    };
    auto click = [&](int id) {
        if (auto* b = qobject_cast<QAbstractButton*>(dialog.controls().Widget(id))) b->click();
    };
    auto idle = [&] { return !dialog.busy(); };

    bool ok = step("First contact", [] {}, [&] { return dialog.shell().comLinkUp == 1 && !dialog.busy(); });
    ok = ok && step("Read", [&] { click(control::read); }, idle);
    ok = ok && step("Set", [&] {
        for (const auto& station : stationTable) dialog.controls().Select(station.listId, listItemDone);
        click(control::set);
    }, idle);
    ok = ok && step("Backup Radio", [&] {
        op.PickNext(folder.string());
        click(control::backupRadio);
    }, idle);
    fs::path backup;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".rad") backup = entry.path();
    ok = ok && !backup.empty() && step("Restore Radio", [&] {
        op.PickNext(backup.string());
        op.AnswerNext(true);
        click(control::restoreRadio);
    }, idle);

    for (const auto& m : op.messages()) std::printf("  message: %s\n", m.c_str());
    dialog.close();
    std::printf("longest UI stall: %lld ms\n", static_cast<long long>(worst));
    return ok ? 0 : 1;
}
