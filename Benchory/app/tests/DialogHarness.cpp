#include "DialogHarness.h"

#include "ProgramFolder.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace benchory::dialogtest {

namespace {

// One QApplication for the whole test program, on the offscreen platform so
// that no test needs a display.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[24] = "benchory_dialog_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

std::set<int> Range(int first, int last) {
    std::set<int> ids;
    for (int id = first; id <= last; ++id) ids.insert(id);
    return ids;
}

std::set<int> Join(std::set<int> a, const std::set<int>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

std::set<int> EnabledControls(const WidgetControls& controls) {
    std::set<int> ids;
    for (int id = control::first; id <= control::last; ++id)
        if (controls.IsEnabled(id)) ids.insert(id);
    return ids;
}

std::set<int> VisibleControls(const WidgetControls& controls) {
    std::set<int> ids;
    for (int id = control::first; id <= control::last; ++id)
        if (controls.IsVisible(id)) ids.insert(id);
    return ids;
}

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "benchory-dialog-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool RunEventsUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    // A tick that timer 2 started on the phone thread meanwhile ends first, so
    // that the test's own calls never run beside it.
    auto settled = [&] { return done() && PhoneThread::pending() == 0; };
    while (!settled() && clock.elapsed() < timeoutMs) QApplication::processEvents(QEventLoop::AllEvents, 50);
    while (PhoneThread::pending() > 0) QApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

void DialogTest::SetUp() {
    ASSERT_FALSE(runtime_.path().empty());
    // The device map and the remote-API socket are both found through the
    // runtime folder; an explicit device map would let a real phone in.
    unsetenv("BENCHORY_DEVICEMAP");
    setenv("TAVIK_SIM_DIR", runtime_.path().c_str(), 1);
    // Writes made by the tests go to a log of their own, never the user's.
    setenv("BENCHORY_AUDIT_LOG", (runtime_.path() / "audit.jsonl").c_str(), 1);
}

void DialogTest::TearDown() {
    if (dialog_) dialog_->close();
    dialog_.reset();
}

StationDialog& DialogTest::OpenDialog() {
    dialog_ = std::make_unique<StationDialog>(&op);
    return *dialog_;
}

}  // namespace benchory::dialogtest
