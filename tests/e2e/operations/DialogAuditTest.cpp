// Every write the dialog makes to a phone leaves one record in the audit log.
#include "AuditRecord.h"
#include "DialogTestSupport.h"

namespace benchory::e2e {
namespace {

using Messages = std::vector<std::string>;

class DialogAudit : public DialogTest {
protected:
    void SetUp() override { Open("calibration"); }
};

TEST_F(DialogAudit, EachWriteLeavesOneCompleteRecordAndReadsLeaveNone) {
    shell().DetectionTick();  // first contact: reads only
    ASSERT_EQ(shell().comLinkUp, 1);
    EXPECT_TRUE(AuditLines().empty());

    SelectStations("DDDDDD");
    shell().OnButton(1019);
    controls().SetText(1011, "SN-AUDIT-7");
    controls().SetText(1013, "0011229e8b40");
    shell().OnButton(1001);
    op_.AnswerNext(false);
    shell().OnButton(1037);  // answered No: nothing written, nothing recorded

    const auto lines = AuditLines();
    ASSERT_EQ(lines.size(), 2u);
    auto set = AuditRecordFromJson(lines[0]);
    auto write = AuditRecordFromJson(lines[1]);
    ASSERT_TRUE(set && write);
    EXPECT_EQ(set->operation, "stations set");
    EXPECT_EQ(set->road, "diagnostic");
    EXPECT_EQ(set->port, shell().comPortName);
    EXPECT_EQ(set->outcome, AuditOutcome::ok);
    EXPECT_EQ(set->messages, Messages{"Set FTM State ok!\t"});
    EXPECT_EQ(write->operation, "identity set");
    EXPECT_EQ(write->after.fsn, "SN-AUDIT-7");
    EXPECT_EQ(write->after.btAddress, "0011229e8b40");
    EXPECT_NE(write->before.btAddress, write->after.btAddress);
}

TEST_F(DialogAudit, AFailedWriteIsRecordedAsFailed) {
    shell().DetectionTick();
    TakeMessages();
    ASSERT_TRUE(sim_.command("fault fail-nv-link 1").ok);
    shell().OnButton(1019);
    const auto lines = AuditLines();
    ASSERT_EQ(lines.size(), 1u);
    auto record = AuditRecordFromJson(lines[0]);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->outcome, AuditOutcome::failed);
}

TEST_F(DialogAudit, AWriteThatCannotBeRecordedIsToldToTheOperator) {
    shell().DetectionTick();
    TakeMessages();
    // A folder where the log file should be: the record cannot be appended.
    std::filesystem::create_directories(AuditLog());
    shell().OnButton(1019);
    const auto messages = TakeMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Set FTM State ok!\t");
    EXPECT_EQ(messages[1].rfind("The audit log could not record this write: ", 0), 0u) << messages[1];
}

}  // namespace
}  // namespace benchory::e2e
