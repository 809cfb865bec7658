// Shows the real dialog on the display Qt is given, waits until the detection
// has found the phone, then saves each page as it appears on that display:
// "ftm-state.png" and "ftm-info.png" in the output folder. Then it backs up
// the Radio data into a temporary folder and saves the dialog half way
// through, its status line showing the transfer: "dialog-radio-backup.png"
// (on a phone line at its real speed, so that there is a half way to catch).
// Message boxes go to the terminal, so nothing stops the run.
//   benchory-dialog-snapshot OUTPUT_FOLDER [SECONDS_TO_FIND_THE_PHONE]
#include "ConsoleOperator.h"
#include "StationDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScreen>
#include <QTabBar>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

void Settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The terminal's operator, except that a backup goes into the folder given.
class BackupOperator : public benchory::ConsoleOperator {
public:
    explicit BackupOperator(std::string folder) : folder_(std::move(folder)) {}
    std::optional<std::string> BrowseForFolder(const std::string&, const std::string&) override { return folder_; }

private:
    std::string folder_;
};

bool Save(benchory::StationDialog& dialog, const QString& folder, const char* name, const char* program) {
    const QString file = QDir(folder).filePath(QString::fromLatin1(name));
    const QPixmap shot = dialog.screen()->grabWindow(dialog.winId());
    if (shot.isNull() || !shot.save(file, "PNG")) {
        std::fprintf(stderr, "%s: cannot save %s\n", program, qPrintable(file));
        return false;
    }
    std::printf("saved %s (%dx%d)\n", qPrintable(file), shot.width(), shot.height());
    return true;
}

// Backs up the Radio data and saves the dialog once the status line shows
// the transfer about half done.
bool SaveDuringBackup(benchory::StationDialog& dialog, const QString& folder, const char* program) {
    const QRegularExpression transfer(QStringLiteral("^Radio data: ([0-9.]+) of ([0-9.]+) KiB$"));
    QString shown;
    dialog.setStatusObserver([&](const QString& text) { shown = text; });
    auto* backup = qobject_cast<QAbstractButton*>(dialog.controls().Widget(benchory::control::backupRadio));
    if (backup) backup->click();
    bool saved = false;
    QElapsedTimer clock;
    clock.start();
    while (dialog.busy() && clock.elapsed() < 120000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        const auto match = transfer.match(shown);
        if (saved || !match.hasMatch() || match.captured(1).toDouble() < 0.4 * match.captured(2).toDouble()) continue;
        dialog.repaint();
        saved = Save(dialog, folder, "dialog-radio-backup.png", program);
        if (!saved) break;
    }
    dialog.setStatusObserver({});
    if (!saved) std::fprintf(stderr, "%s: the Radio backup's progress was not seen (last: %s)\n", program, qPrintable(shown));
    return saved;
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
    QTemporaryDir backups;
    BackupOperator op(backups.path().toStdString());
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
        if (!Save(dialog, folder, names[page], argv[0])) ++failures;
    }
    // The backup buttons are on the page now showing.
    if (!backups.isValid() || !SaveDuringBackup(dialog, folder, argv[0])) ++failures;
    std::fflush(stdout);
    dialog.close();
    return failures ? 1 : 0;
}
