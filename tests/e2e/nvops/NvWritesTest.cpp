// The identity and station writes of the diagnostic road against a real
// tavik-sim: they send whole records, so what they send must be the
// attached phone's record with only their own fields changed.
#include "DiagPhone.h"
#include "IdentityFormat.h"
#include "NvLayout.h"
#include "NvOperations.h"
#include "PlainControls.h"
#include "ScriptedOperator.h"
#include "StationFlagFile.h"
#include "StationTable.h"

#include <string>
#include <vector>

namespace e2e::diag {
namespace {

using Messages = std::vector<std::string>;

class NvWrites : public DiagPhoneTest {
protected:
    void SetUp() override {
        DiagPhoneTest::SetUp();
        benchory::FillStationCombos(dialog);
        // The phone's record: an FSN, bytes Benchory does not know, six Done stations.
        record = Pattern(benchory::productionParamSize, 0x31);
        const std::string fsn = "TAVIK-0042";
        std::copy(fsn.begin(), fsn.end(), record.begin());
        record[fsn.size()] = 0;
        for (const auto& s : benchory::stationTable) benchory::StoreLe32(record.data() + s.stateOffset, 0);
        PutFlash(benchory::productionParamOffset, record);
    }

    Bytes PhoneRecord() const { return Flash(benchory::productionParamOffset, benchory::productionParamSize); }

    // The record as the phone held it, with one station word changed.
    Bytes WithStation(std::size_t station, std::uint32_t word) const {
        Bytes expected = record;
        benchory::StoreLe32(expected.data() + benchory::stationTable[station].stateOffset, word);
        return expected;
    }

    benchory::PlainControls dialog;
    benchory::ScriptedOperator op;
    benchory::PhoneRecords records;  // never read from this phone
    benchory::NvContext context{dialog, op, records};
    Bytes record;
};

// A "Set" before any read (the first-contact read failed): the record goes
// back as the phone has it, with only the stations changed.
TEST_F(NvWrites, SetWithoutAReadFromThisPhoneReadsTheRecordFirst) {
    for (const auto& s : benchory::stationTable) dialog.Select(s.listId, benchory::listItemDone);
    dialog.Select(benchory::stationTable[1].listId, benchory::listItemToDo);
    benchory::SetStationFlags(context, port());
    EXPECT_EQ(op.messages(), Messages{"Set FTM State ok!\t"});
    EXPECT_EQ(PhoneRecord(), WithStation(1, benchory::stateToDo));
}

// "Write" before any read: the FSN and the IMEI station change, nothing else;
// the list of the IMEI station then shows what the record holds.
TEST_F(NvWrites, WriteWithoutAReadFromThisPhoneKeepsTheRestAndShowsTheImeiStationDone) {
    benchory::StoreLe32(record.data() + benchory::stationTable[5].stateOffset, benchory::stateToDo);
    PutFlash(benchory::productionParamOffset, record);
    dialog.Select(benchory::stationTable[5].listId, benchory::listItemToDo);
    dialog.SetText(1011, "NEW-FSN");
    dialog.SetText(1012, "356938035643809");
    dialog.SetText(1013, "a1b2c3d4e5f6");
    benchory::WriteIdentity(context, port());
    EXPECT_EQ(op.messages(), Messages{"Write BT Addr ok!\t"});
    Bytes expected = WithStation(5, benchory::stateDone);
    std::fill(expected.begin(), expected.begin() + 64, 0);
    const std::string fsn = "NEW-FSN";
    std::copy(fsn.begin(), fsn.end(), expected.begin());
    benchory::StoreLe32(expected.data() + 128, 0);
    EXPECT_EQ(PhoneRecord(), expected);
    EXPECT_EQ(dialog.Selection(benchory::stationTable[5].listId), benchory::listItemDone)
        << "a later Set would put the station back to To do";
}

TEST_F(NvWrites, ARecordThatCannotBeReadFirstIsNotWrittenAtAll) {
    ASSERT_TRUE(Fault("fail-nv-transfer", 1));  // the first transfer of each connection: the read
    dialog.SetText(1011, "NEW-FSN");
    dialog.SetText(1012, "356938035643809");
    dialog.SetText(1013, "a1b2c3d4e5f6");
    benchory::WriteIdentity(context, port());
    benchory::SetStationFlags(context, port());
    EXPECT_EQ(op.messages(), (Messages{"Write FSN is error!\t", "Set FTM State error!\t"}));
    EXPECT_EQ(PhoneRecord(), record);
}

// The box must hold the address itself: twelve hexadecimal digits.
TEST_F(NvWrites, ABtAddressThatIsNotTwelveHexDigitsIsRefused) {
    benchory::ReadIdentity(context, port());
    const Bytes before = Flash(tavik::sim::nv::btAddrInfoOffset, 12);
    for (const char* text : {"00112g9e8b40", "-00000000001", "+0112233445a", "0x112233445a", " 0112233445a"}) {
        SCOPED_TRACE(text);
        op.Clear();
        dialog.SetText(1012, "1");  // length error: no engine call
        dialog.SetText(1013, text);
        benchory::WriteIdentity(context, port());
        EXPECT_EQ(op.messages(), (Messages{"IMEI length is error!\t", "BT Addr is invalid!\t"}));
        EXPECT_EQ(Flash(tavik::sim::nv::btAddrInfoOffset, 12), before);
    }
}

}  // namespace
}  // namespace e2e::diag
