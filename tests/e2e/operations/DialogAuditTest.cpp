// Every write the dialog makes to a phone leaves a pending record before
// anything is sent and its outcome after; the records state only what the
// dialog knows: what was sent, the outcome, and what it last read.
#include "AuditReader.h"
#include "AuditRecord.h"
#include "DialogTestSupport.h"

#include <nlohmann/json.hpp>

namespace benchory::e2e {
namespace {

using Messages = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class DialogAudit : public DialogTest {
protected:
    void SetUp() override { Open("calibration"); }

    std::vector<AuditWrite> Writes() const {
        std::vector<AuditRecord> records;
        for (const auto& line : AuditLines()) {
            auto record = AuditRecordFromJson(line);
            EXPECT_TRUE(record) << line;
            if (record) records.push_back(*record);
        }
        return PairAuditRecords(records);
    }
};

TEST_F(DialogAudit, EachWriteLeavesAPendingRecordAndItsOutcomeAndReadsLeaveNone) {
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
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(AuditRecordFromJson(lines[0])->outcome, AuditOutcome::pending);
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    const auto& set = writes[0].record;
    const auto& write = writes[1].record;
    EXPECT_TRUE(writes[0].finished && writes[1].finished);
    EXPECT_EQ(set.operation, "stations set");
    EXPECT_EQ(set.road, "diagnostic");
    EXPECT_EQ(set.port, shell().comPortName);
    EXPECT_EQ(set.outcome, AuditOutcome::ok);
    EXPECT_EQ(set.messages, Messages{"Set FTM State ok!\t"});
    EXPECT_EQ(set.written.at(0), (std::pair<std::string, std::string>{"Calibration", "Done"}));
    EXPECT_EQ(write.operation, "identity set");
    EXPECT_EQ(write.written.at(0), (std::pair<std::string, std::string>{"fsn", "SN-AUDIT-7"}));
    EXPECT_EQ(write.written.at(2), (std::pair<std::string, std::string>{"bt-address", "0011229e8b40"}));
}

TEST_F(DialogAudit, RecordsStateWhatWasSentAndWhatWasLastReadNeverAnAfter) {
    // Without a contact read there is nothing the dialog read from this phone.
    shell().comLinkUp = 1;
    shell().comPortName = "COM7";
    controls().SetText(1012, "49015");  // typed, too short to be sent
    shell().OnButton(1001);
    auto writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    auto line = nlohmann::json::parse(AuditLines().back());
    EXPECT_FALSE(line.contains("after")) << line;
    EXPECT_FALSE(line.contains("before")) << line;
    ASSERT_TRUE(line.contains("lastRead"));
    EXPECT_TRUE(line["lastRead"].is_null()) << line;
    EXPECT_EQ(writes[0].record.written.at(1), (std::pair<std::string, std::string>{"imei", "49015"}));

    // After the contact reads, lastRead holds the phone's values and the time.
    std::filesystem::remove(AuditLog());
    shell().comLinkUp = 0;
    shell().comPortName.clear();
    shell().DetectionTick();
    ASSERT_EQ(shell().comLinkUp, 1);
    const std::string phoneImei = controls().GetText(1012);
    const std::string phoneFsn = controls().GetText(1011);
    controls().SetText(1012, "356938035643809");  // typed: not what the phone holds
    EXPECT_NE(phoneImei, "356938035643809");
    ASSERT_TRUE(sim_.command("fault fail-nv-link 1").ok);  // the Set fails
    shell().OnButton(1019);
    writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    const auto& failed = writes[0].record;
    EXPECT_EQ(failed.outcome, AuditOutcome::failed);
    EXPECT_TRUE(failed.after.stations.empty());
    ASSERT_TRUE(failed.lastRead);
    EXPECT_FALSE(failed.lastRead->time.empty());
    EXPECT_EQ(failed.lastRead->identity.imei, phoneImei);
    EXPECT_EQ(failed.lastRead->identity.fsn, phoneFsn);
    EXPECT_EQ(failed.lastRead->identity.stations.size(), 6u);
    line = nlohmann::json::parse(AuditLines().back());
    EXPECT_FALSE(line.contains("after")) << line;
}

TEST_F(DialogAudit, ARestoreRecordsItsGroupAndFile) {
    shell().DetectionTick();
    TakeMessages();
    const std::string file = (sim_.runtimeDir() / "no-such-backup.rad").string();
    op_.PickNext(file);
    shell().OnButton(1007);
    op_.PickNext(std::nullopt);  // cancelled: nothing sent, nothing recorded
    shell().OnButton(1007);
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].record.operation, "restore radio");
    EXPECT_EQ(writes[0].record.written, (Pairs{{"group", "radio"}, {"file", file}}));
    EXPECT_EQ(writes[0].record.outcome, AuditOutcome::failed);
}

TEST_F(DialogAudit, AFailedWriteIsRecordedAsFailed) {
    shell().DetectionTick();
    TakeMessages();
    ASSERT_TRUE(sim_.command("fault fail-nv-link 1").ok);
    shell().OnButton(1019);
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].record.outcome, AuditOutcome::failed);
}

TEST_F(DialogAudit, AWriteThatCannotBeRecordedIsNotMade) {
    shell().DetectionTick();
    TakeMessages();
    const std::string flagBefore = sim_.dump()["ftm-flag"];
    SelectStations(flagBefore == "0xFFFF0000" ? "TTTTTT" : "DDDDDD");
    // A folder where the log file should be: the record cannot be appended.
    std::filesystem::create_directories(AuditLog());
    shell().OnButton(1019);
    const auto messages = TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("The audit log could not record this write, so nothing was written: ", 0), 0u)
        << messages[0];
    EXPECT_EQ(sim_.dump()["ftm-flag"], flagBefore);

    op_.AnswerNext(true);
    shell().OnButton(1037);
    EXPECT_EQ(sim_.dump()["download-flag"].find("FFFF0000"), std::string::npos) << sim_.dump()["download-flag"];
}

}  // namespace
}  // namespace benchory::e2e
