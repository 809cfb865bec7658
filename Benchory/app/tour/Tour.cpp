// A production pass through the real dialog, off screen, on a phone in
// calibration mode: first contact, every station Done, the identity written,
// the three calibration groups backed up, download mode. Each message box,
// question, folder pick and detection event is printed as it happens; each
// step checks that the dialog said what a good pass says, so a faulty phone
// or dialog ends the tour with exit code 1 instead of a tidy-looking output.
//   benchory-tour BACKUP_FOLDER [SECONDS_TO_FIND_THE_PHONE]
#include "ConsoleOperator.h"
#include "ScriptedOperator.h"
#include "StationDialog.h"
#include "StationTable.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using benchory::PrintableText;
using benchory::StationDialog;
namespace control = benchory::control;
namespace fs = std::filesystem;

// What the operator of the pass types.
constexpr const char* tourFsn = "TVK24B0000123";
constexpr const char* tourImei = "356938035643809";
constexpr const char* tourBtAddress = "0011229e8b40";

// The scripted operator, saying aloud what it is shown and how it answers.
class TourOperator : public benchory::ScriptedOperator {
public:
    void ShowMessage(const std::string& text) override {
        std::printf("  [message]  %s\n", PrintableText(text).c_str());
        ScriptedOperator::ShowMessage(text);
    }
    bool AskYesNo(const std::string& text) override {
        std::printf("  [question] %s\n", PrintableText(text).c_str());
        const bool yes = ScriptedOperator::AskYesNo(text);
        std::printf("  [answer]   %s\n", yes ? "Yes" : "No");
        return yes;
    }
    std::optional<std::string> BrowseForFolder(const std::string& title, const std::string& start) override {
        auto pick = ScriptedOperator::BrowseForFolder(title, start);
        std::printf("  [folder]   %s -> %s\n", title.c_str(), pick ? pick->c_str() : "(cancelled)");
        return pick;
    }
};

class Tour {
public:
    Tour(StationDialog& dialog, TourOperator& op, fs::path folder, int seconds)
        : dialog_(dialog), op_(op), folder_(std::move(folder)), seconds_(seconds) {}

    bool Run() {
        return Step("First contact", {"Reset FTM State ok!\t", "Read FSN ok!\t"}, [&] { return Contact(); }) &&
               Step("All six stations Done, Set", {"Set FTM State ok!\t"}, [&] { return SetAllDone(); }) &&
               Step("FSN, IMEI and BT address typed, Write", {"Write BT Addr ok!\t"},
                    [&] { return WriteIdentity(); }) &&
               Step("Read back", {"Read FSN ok!\t"}, [&] { return ReadBack(); }) &&
               Step("Backup IMEI", {}, [&] { return Backup(control::backupImei, ".ime"); }) &&
               Step("Backup ADC", {}, [&] { return Backup(control::backupAdc, ".pat"); }) &&
               Step("Backup Radio", {}, [&] { return Backup(control::backupRadio, ".rad"); }) &&
               Step("Download Mode", {}, [&] { return DownloadMode(); });
    }

    int messagesShown() const { return messages_; }

private:
    // One step: its actions, then the messages it showed against those of a good pass.
    bool Step(const char* title, const std::vector<std::string>& expected, const std::function<bool()>& act) {
        std::printf("\n== %s\n", title);
        std::fflush(stdout);
        op_.Clear();
        const bool acted = act();
        const auto shown = op_.messages();
        messages_ += int(shown.size());
        if (shown != expected) {
            std::printf("!! expected the messages:");
            for (const auto& m : expected) std::printf(" \"%s\"", PrintableText(m).c_str());
            std::printf("%s\n", expected.empty() ? " none" : "");
        }
        std::fflush(stdout);
        return acted && shown == expected;
    }

    void Click(int id) {
        auto* button = qobject_cast<QAbstractButton*>(dialog_.controls().Widget(id));
        if (button) button->click();
        // The button's operation runs on the phone thread; the dialog's
        // thread serves its questions and messages until it has ended.
        while (dialog_.busy()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    // Ticks the detection by hand until the phone's state is what done() wants.
    bool TickUntil(const std::function<bool()>& done) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            dialog_.shell().DetectionTick();
            if (done()) return true;
            if (clock.elapsed() > seconds_ * 1000) return false;
            QThread::msleep(200);
        }
    }

    bool Contact() {
        auto& shell = dialog_.shell();
        if (!TickUntil([&] { return shell.comLinkUp != 0; })) {
            std::printf("!! no phone on a diagnostic port within %d s\n", seconds_);
            return false;
        }
        std::printf("  label: \"%s\"\n", dialog_.controls().GetText(control::comPortLabel).c_str());
        ShowStations("  stations:");
        ShowIdentity("  identity:");
        return true;
    }

    bool SetAllDone() {
        for (const auto& station : benchory::stationTable)
            dialog_.controls().Select(station.listId, benchory::listItemDone);
        ShowStations("  selected:");
        Click(control::set);
        return true;
    }

    bool WriteIdentity() {
        auto& c = dialog_.controls();
        c.SetText(control::fsnBox, tourFsn);
        c.SetText(control::imeiBox, tourImei);
        c.SetText(control::btAddrBox, tourBtAddress);
        ShowIdentity("  typed:");
        Click(control::write);
        return true;
    }

    // The phone keeps the IMEI's last digit as its own, so 14 digits must match.
    bool ReadBack() {
        auto& c = dialog_.controls();
        c.SetText(control::fsnBox, "");
        c.SetText(control::imeiBox, "");
        c.SetText(control::btAddrBox, "");
        Click(control::read);
        ShowIdentity("  read:");
        const bool same = c.GetText(control::fsnBox) == tourFsn &&
                          c.GetText(control::imeiBox).substr(0, 14) == std::string(tourImei).substr(0, 14) &&
                          c.GetText(control::btAddrBox) == tourBtAddress;
        if (!same) std::printf("!! the phone does not hold what was written\n");
        return same;
    }

    bool Backup(int button, const char* extension) {
        const auto before = Files(extension);
        op_.PickNext(folder_.string());
        Click(button);
        for (const auto& file : Files(extension)) {
            if (before.count(file)) continue;
            std::error_code ec;
            const auto size = fs::file_size(folder_ / file, ec);
            std::printf("  [file]     %s (%ju bytes)\n", file.c_str(), std::uintmax_t(ec ? 0 : size));
            return true;
        }
        std::printf("!! no new %s file in %s\n", extension, folder_.c_str());
        return false;
    }

    // Yes to the question; the phone then restarts and leaves the port.
    bool DownloadMode() {
        op_.AnswerNext(true);
        Click(control::downloadMode);
        auto& shell = dialog_.shell();
        if (!TickUntil([&] { return shell.comLinkUp == 0 && shell.rapiLinkUp == 0; })) {
            std::printf("!! the phone is still there after %d s\n", seconds_);
            return false;
        }
        return true;
    }

    std::set<std::string> Files(const char* extension) const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder_, ec))
            if (e.path().extension() == extension) names.insert(e.path().filename().string());
        return names;
    }

    void ShowStations(const char* heading) {
        std::printf("%s", heading);
        auto& c = dialog_.controls();
        for (const auto& station : benchory::stationTable) {
            const int item = c.Selection(station.listId);
            std::printf(" %.*s=%s;", int(station.name.size()), station.name.data(), item >= 0 ? c.ItemText(station.listId, item).c_str() : "?");
        }
        std::printf("\n");
    }

    void ShowIdentity(const char* heading) {
        auto& c = dialog_.controls();
        std::printf("%s FSN \"%s\", IMEI \"%s\", BT address \"%s\"\n", heading,
                    Readable(c.GetText(control::fsnBox)).c_str(), Readable(c.GetText(control::imeiBox)).c_str(),
                    Readable(c.GetText(control::btAddrBox)).c_str());
    }

    // An erased record reads as bytes no terminal can show; a run of them is
    // counted rather than printed.
    static std::string Readable(const std::string& text) {
        auto printable = [](char c) { return c >= 0x20 && c < 0x7F; };
        std::string out;
        for (size_t i = 0; i < text.size();) {
            size_t run = 0;
            while (i < text.size() && !printable(text[i])) ++run, ++i;
            if (run) out += "<" + std::to_string(run) + " unprintable bytes>";
            else out += text[i++];
        }
        return out;
    }

    StationDialog& dialog_;
    TourOperator& op_;
    fs::path folder_;
    int seconds_;
    int messages_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s BACKUP_FOLDER [SECONDS_TO_FIND_THE_PHONE]\n", argv[0]);
        return 2;
    }
    const int seconds = argc == 3 ? std::atoi(argv[2]) : 30;
    std::error_code ec;
    const fs::path folder = fs::absolute(argv[1], ec);
    if (seconds <= 0 || ec || (fs::create_directories(folder, ec), ec) || !fs::is_directory(folder)) {
        std::fprintf(stderr, "%s: bad seconds or cannot create the folder %s\n", argv[0], argv[1]);
        return 2;
    }

    // The tour never needs a display: the dialog runs off screen wherever it is.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    TourOperator op;
    StationDialog dialog(&op);
    dialog.shell().onEvent = [](const std::string& event) { std::printf("  [detection] %s\n", event.c_str()); };
    // Never shown, and timer 2's ticks are skipped: every tick is the tour's
    // own. Buttons are clicked all the same.
    dialog.setAutoDetection(false);

    Tour tour(dialog, op, folder, seconds);
    const bool ok = tour.Run();
    std::printf("\n%s: %d messages shown, backups in %s\n",
                ok ? "Production pass complete" : "Production pass FAILED", tour.messagesShown(),
                folder.c_str());
    std::fflush(stdout);
    dialog.close();
    return ok ? 0 : 1;
}
