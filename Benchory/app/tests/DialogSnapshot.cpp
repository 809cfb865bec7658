// Shows the real dialog on the display Qt is given, waits until the detection
// has found the phone, then saves each page as it appears on that display:
// "ftm-state.png" and "ftm-info.png" in the output folder. Message boxes go to
// the terminal, so nothing stops the run.
//   benchory-dialog-snapshot OUTPUT_FOLDER [SECONDS_TO_FIND_THE_PHONE]
#include "ConsoleOperator.h"
#include "StationDialog.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QTabBar>

#include <cstdio>
#include <cstdlib>

namespace {

void Settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [SECONDS_TO_FIND_THE_PHONE]\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int seconds = argc == 3 ? std::atoi(argv[2]) : 60;
    if (seconds <= 0 || !QDir().mkpath(folder)) {
        std::fprintf(stderr, "%s: bad seconds or cannot create %s\n", argv[0], argv[1]);
        return 2;
    }

    QApplication app(argc, argv);
    benchory::ConsoleOperator op;
    benchory::StationDialog dialog(&op);
    dialog.show();

    // The phone counts as found once a tick, contact reads included, is over.
    QElapsedTimer clock;
    clock.start();
    auto& shell = dialog.shell();
    while (!shell.comLinkUp && !shell.rapiLinkUp && clock.elapsed() < seconds * 1000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!shell.comLinkUp && !shell.rapiLinkUp) {
        std::fprintf(stderr, "%s: no phone found within %d s\n", argv[0], seconds);
        dialog.close();
        return 1;
    }

    auto* tabs = qobject_cast<QTabBar*>(dialog.controls().Widget(benchory::control::tab));
    const char* names[] = {"ftm-state.png", "ftm-info.png"};
    int failures = 0;
    for (int page = 0; page < 2; ++page) {
        if (tabs) tabs->setCurrentIndex(page);
        Settle(400);
        const QString file = QDir(folder).filePath(QString::fromLatin1(names[page]));
        const QPixmap shot = dialog.screen()->grabWindow(dialog.winId());
        if (shot.isNull() || !shot.save(file, "PNG")) {
            std::fprintf(stderr, "%s: cannot save %s\n", argv[0], qPrintable(file));
            ++failures;
        } else {
            std::printf("saved %s (%dx%d)\n", qPrintable(file), shot.width(), shot.height());
        }
    }
    std::fflush(stdout);
    dialog.close();
    return failures ? 1 : 0;
}
