#include "PlainControls.h"
#include "ScriptedOperator.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace benchory {
namespace {

TEST(ScriptedOperator, AnswersFromTheScriptThenNoAndCancel) {
    ScriptedOperator op;
    op.AnswerNext(true);
    op.PickNext(std::string("/tmp/backup"));
    EXPECT_TRUE(op.AskYesNo("sure?"));
    EXPECT_FALSE(op.AskYesNo("again?"));
    EXPECT_EQ(op.BrowseForFolder("Select Directory:", "/start"), "/tmp/backup");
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
    EXPECT_EQ(c.Selection(1027), -1);
    c.Enable(999, true);  // outside the dialog: ignored
    EXPECT_FALSE(c.IsEnabled(999));
}

}  // namespace
}  // namespace benchory
