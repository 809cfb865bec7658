/*
 * Tests the plain and scripted UI classes and the progress byte wording with GoogleTest. The
 * progress test sets this thread's sink and puts it back to null at the end, so later tests on the
 * thread report to nobody.
 */
#include "PlainControls.h"
#include "ScriptedOperator.h"
#include "StepProgress.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace benchory {
namespace {

TEST(ScriptedOperator, AnswersFromTheScriptThenNoAndCancel) {
    ScriptedOperator op;
    op.AnswerNext(true);
    op.PickNext(std::string("/tmp/backup"));
    EXPECT_TRUE(op.AskYesNo("sure?"));
    // The single scripted answer went to the first question, so this one gets No.
    EXPECT_FALSE(op.AskYesNo("again?"));
    EXPECT_EQ(op.BrowseForFolder("Select Directory:", "/start"), "/tmp/backup");
    // The single pick was taken by the folder browser, leaving the shared queue empty, so the file
    // picker cancels.
    EXPECT_EQ(op.OpenFile("IMEI Files (*.ime)|*.ime||", "."), std::nullopt);
    ASSERT_EQ(op.events().size(), 4u);
    EXPECT_EQ(op.events()[2].start, "/start");
}

TEST(ScriptedOperator, WaitCursorNestsAndEndsOnEveryWayOut) {
    ScriptedOperator op;
    try {
        WaitCursor outer(op);
        {
            WaitCursor inner(op);
            op.ShowMessage("inside\t");
        }
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    // Depth 0 after the throw shows the outer guard ended its wait cursor during unwinding.
    EXPECT_EQ(op.waitDepth(), 0);
    EXPECT_EQ(op.events().at(0).waitDepth, 2);
    EXPECT_EQ(op.messages(), std::vector<std::string>{"inside\t"});
}

TEST(PlainControls, ListSelectionBehavesLikeADropDown) {
    PlainControls c;
    c.AddItem(1027, "To do");
    c.AddItem(1027, "Done");
    EXPECT_EQ(c.Selection(1027), -1);
    c.Select(1027, 1);
    EXPECT_EQ(c.Selection(1027), 1);
    c.Select(1027, 5);
    // Index 5 is past the two items, so the selection clears to -1 instead of keeping 1.
    EXPECT_EQ(c.Selection(1027), -1);
    c.Enable(999, true);  // outside the dialog: ignored
    EXPECT_FALSE(c.IsEnabled(999));
}

TEST(StepProgress, TransfersShowTheirBytesInKibOrInBytesWhenSmall) {
    struct Shown : StepProgress {
        void Step(const std::string& name, long, long) override { text = name; }
        std::string text;
    } shown;
    struct Case {
        const char* name;
        long done, total;
        const char* text;
    };
    // 3277 / 1024 is 3.2001, shown "3.2"; 6864 / 1024 is 6.703, shown "6.7"; totals under 1024,
    // such as 132 and 24, take the bytes wording.
    const Case cases[] = {
        {"Radio data", 0, 6864, "Radio data: 0.0 of 6.7 KiB"},
        {"Radio data", 3277, 6864, "Radio data: 3.2 of 6.7 KiB"},
        {"Radio data", 6864, 6864, "Radio data: 6.7 of 6.7 KiB"},
        {"ADC", 66, 132, "ADC: 66 of 132 bytes"},
        {"IMEI", 24, 24, "IMEI: 24 of 24 bytes"},
    };
    ProgressSink() = &shown;
    for (const auto& c : cases) {
        ReportBytes(c.name, c.done, c.total);
        EXPECT_EQ(shown.text, c.text);
    }
    ProgressSink() = nullptr;
    // Nobody listening: nothing happens.
    ReportBytes("Radio data", 1, 2);
    EXPECT_EQ(shown.text, "IMEI: 24 of 24 bytes");
}

}  // namespace
}  // namespace benchory
