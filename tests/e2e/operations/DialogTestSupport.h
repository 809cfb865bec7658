// The real dialog, off screen, with a scripted operator, for end-to-end tests
// against an emulated phone.
#pragma once

#include "ScriptedOperator.h"
#include "StationDialog.h"
#include "TavikSim.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <filesystem>
#include <fstream>

#include <memory>
#include <string>
#include <vector>

namespace benchory::e2e {

// One QApplication for the test program, off screen.
inline void EnsureApplication() {
    static int argc = 1;
    static char name[] = "dialog-e2e";
    static char* argv[] = {name, nullptr};
    // Kept for the life of the process: Qt cannot be torn down from exit handlers.
    static QApplication* app = nullptr;
    if (!app) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app = new QApplication(argc, argv);
    }
}

class DialogTest : public ::testing::Test {
protected:
    // Starts the phone in the given mode and opens the dialog on it.
    void Open(const std::string& mode) {
        EnsureApplication();
        tavik::sim::testing::SimOptions options;
        options.mode = mode;
        std::string error;
        ASSERT_TRUE(sim_.start(options, &error)) << error;
        sim_.exportRuntimeDir();
        setenv("BENCHORY_DEVICEMAP", (sim_.runtimeDir() / "devicemap").c_str(), 1);
        // Writes made by the tests go to a log of their own, never the user's.
        setenv("BENCHORY_AUDIT_LOG", AuditLog().c_str(), 1);
        dialog_ = std::make_unique<StationDialog>(&op_);
        dialog_->detectionTimer().stop();  // the test ticks by hand
    }

    void TearDown() override {
        if (dialog_) dialog_->close();
        dialog_.reset();
    }

    StationShell& shell() { return dialog_->shell(); }
    std::filesystem::path AuditLog() const { return sim_.runtimeDir() / "audit.jsonl"; }

    // The records written so far, one JSON line each.
    std::vector<std::string> AuditLines() const {
        std::vector<std::string> lines;
        std::ifstream in(AuditLog());
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        return lines;
    }
    DialogControls& controls() { return dialog_->controls(); }

    // Messages shown since the last call.
    std::vector<std::string> TakeMessages() {
        auto m = op_.messages();
        op_.Clear();
        return m;
    }

    std::uint32_t FlashWord(std::uint32_t offset) { return sim_.readWord(offset).value_or(0xDEADBEEF); }

    void SetFlashStations(const std::uint32_t (&words)[6]) {
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(sim_.writeWord(0x82000 + 136 + 4 * i, words[i]));
    }

    void SelectStations(const char* states) {  // "D" Done, "T" To do, "-" none
        for (int i = 0; i < 6; ++i)
            controls().Select(1027 + i, states[i] == 'D' ? 1 : states[i] == 'T' ? 0 : -1);
    }

    std::string ShownStations() {
        std::string s;
        for (int i = 0; i < 6; ++i) {
            int sel = controls().Selection(1027 + i);
            s += sel == 1 ? 'D' : sel == 0 ? 'T' : '-';
        }
        return s;
    }

    tavik::sim::testing::TavikSim sim_;
    ScriptedOperator op_;
    std::unique_ptr<StationDialog> dialog_;
};

}  // namespace benchory::e2e
