// The real main dialog on the offscreen platform, driven by a scripted
// operator, with what the tests need around it: a fresh runtime folder (so a
// phone is found only where a test starts one), control sets to compare, and
// a lock on the program folder for the road that passes files through it.
#pragma once

#include "DevicePrograms.h"
#include "ScriptedOperator.h"
#include "StationDialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace benchory::dialogtest {

// A scripted operator that can look at the dialog when the first wait cursor
// begins: the first thing a contact handler does.
class WatchingOperator : public ScriptedOperator {
public:
    std::function<void()> atFirstWait;

    void BeginWaitCursor() override {
        if (atFirstWait) {
            auto look = std::move(atFirstWait);
            atFirstWait = nullptr;
            look();
        }
        ScriptedOperator::BeginWaitCursor();
    }
};

// Identifiers from first to last inclusive.
std::set<int> Range(int first, int last);
std::set<int> Join(std::set<int> a, const std::set<int>& b);

// Which of the controls 1000 to 1038 are enabled, or visible by their own flag.
std::set<int> EnabledControls(const WidgetControls& controls);
std::set<int> VisibleControls(const WidgetControls& controls);

// A temporary folder, removed again with its content.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Serialises the tests that let the dialog pass the station flag file through
// the program folder: tests run side by side in one folder. The same nesting
// hold the station routines take, so a test holding it does not block them.
using ProgramFolderLock = benchory::ProgramFolderHold;

// Runs the event loop until done() holds or timeoutMs has passed; returns done().
bool RunEventsUntil(const std::function<bool()>& done, int timeoutMs);

// Each test gets its own empty runtime folder, so no phone answers until the
// test starts one there; the dialog is closed the normal way at the end, which
// releases the process's engine and remote connection.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    StationDialog& OpenDialog();
    StationDialog& dialog() { return *dialog_; }
    StationShell& shell() { return dialog_->shell(); }
    WidgetControls& controls() { return dialog_->controls(); }

    WatchingOperator op;

private:
    TempFolder runtime_;
    std::unique_ptr<StationDialog> dialog_;
};

}  // namespace benchory::dialogtest
