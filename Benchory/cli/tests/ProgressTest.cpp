// The progress line takes the steps the operations report on its thread and
// shows the current one; a copy's own line keeps its place over them.
#include "Progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace benchory::cli {
namespace {

class CliProgress : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/benchory-progress-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        path_ = name;
        terminal_ = ::fdopen(fd, "w");
        ASSERT_NE(terminal_, nullptr);
    }
    void TearDown() override {
        if (terminal_) std::fclose(terminal_);
        ::unlink(path_.c_str());
    }

    std::string Written() const {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The line is redrawn every tenth of a second: wait, with a generous bound, for text.
    bool Shows(const std::string& text) const {
        for (int i = 0; i < 1000; ++i) {
            if (Written().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string path_;
    std::FILE* terminal_ = nullptr;
};

TEST_F(CliProgress, ShowsTheStepsReportedOnItsThreadUnderTheCopyLine) {
    struct Case {
        const char* name;
        long done, total;
        const char* shown;
    };
    const Case cases[] = {
        {"Entering TAT mode", 0, 0, "restore radio: Entering TAT mode ("},
        {"Waiting for the phone: ping 12 of 40", 0, 0, "restore radio: Waiting for the phone: ping 12 of 40 ("},
        {"Radio data", 3, 7, "restore radio: Radio data: 3 of 7 ("},
    };
    Progress progress(terminal_, true);
    progress.SetLabel("restore radio");
    EXPECT_EQ(ProgressSink(), &progress);
    progress.Begin();
    for (const auto& c : cases) {
        ReportStep(c.name, c.done, c.total);
        EXPECT_TRUE(Shows(c.shown)) << c.shown;
    }
    // A copy under way keeps its own words and count.
    progress.Feed("Copying /x/Pelmora.exe to WCE:\\Program Files\\Pelmora.exe\n..");
    ReportStep("Copying Pelmora.exe to the phone");
    EXPECT_TRUE(Shows("restore radio: copying Pelmora.exe to the phone 8 KiB ("));
    progress.End();
}

TEST_F(CliProgress, OnlyAnEnabledLineIsTheSinkAndOnlyWhileItLives) {
    {
        Progress off(terminal_, false);
        EXPECT_EQ(ProgressSink(), nullptr);
    }
    {
        Progress on(terminal_, true);
        StepProgress* other = nullptr;
        std::thread([&] { other = ProgressSink(); }).join();
        EXPECT_EQ(other, nullptr) << "another thread's steps are not this line's";
    }
    EXPECT_EQ(ProgressSink(), nullptr);
}

}  // namespace
}  // namespace benchory::cli
