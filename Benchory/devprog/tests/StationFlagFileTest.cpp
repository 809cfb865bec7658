/*
 * Tests the flag-file functions in a fresh temporary folder for each test, using a PlainControls
 * dialog whose six lists SetUp fills with FillStationCombos. The file is read and written as raw
 * bytes, so line endings and key case are checked exactly. The tests cover lists to file, file to
 * words and lists, a missing file, incomplete files, and the list items with station names.
 */
#include "StationFlagFile.h"

#include "PlainControls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace benchory {
namespace {

class StationFlagFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/flagfile-test-XXXXXX";
        // mkdtemp fills in XXXXXX within templ and returns it, and the string copies it before
        // templ goes out of scope.
        folder_ = mkdtemp(templ);
        FillStationCombos(dialog_);
    }
    // Removes the folder together with any flag file a test wrote.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string ReadFile() const {
        std::ifstream in(folder_ + "/Pelmora.txt", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void WriteFile(const std::string& text) const {
        std::ofstream(folder_ + "/Pelmora.txt", std::ios::binary) << text;
    }

    std::string folder_;
    PlainControls dialog_;
    PhoneRecords records_;
};

TEST_F(StationFlagFileTest, ListsBecomeTheSevenLineFileByteForByte) {
    // The lists are 1027 to 1032 in table order.
    const int selections[] = {1, 0, 0, 1, 1, -1};  // the last list has no selection
    for (int i = 0; i < 6; ++i) dialog_.Select(1027 + i, selections[i]);
    ReadStationCombos(dialog_, records_);
    // Station 5, the list with no selection, becomes stateInvalid.
    EXPECT_EQ(records_.StationWord(5), stateInvalid);
    SaveStatesToIni(folder_, records_);
    EXPECT_EQ(flagFilePath, folder_ + "/Pelmora.txt");
    // The file is the section line then one key per station in table order, each ending in CRLF.
    // Done is written as 1, while To do and invalid are both written as 0.
    EXPECT_EQ(ReadFile(),
              "[Pelmora]\r\nCalibration=1\r\nFinal Test=0\r\nBoard MMI=0\r\n"
              "Assembly MMI=1\r\nAntenna Test=1\r\nWrite IMEI=0\r\n");
}

TEST_F(StationFlagFileTest, FileValuesBecomeWordsAndListSelections) {
    // Keys in any case still name their station.
    WriteFile("[pelmora]\r\ncalibration=1\r\nFinal Test=2\r\nBoard MMI=Done\r\n"
              "Assembly MMI=0\r\nantenna TEST=1\r\nWRITE IMEI=1\r\n");
    EXPECT_TRUE(LoadStatesFromIni(folder_, records_));
    // The value 2 gives stateInvalid and the non-numeric "Done" gives stateToDo. The invalid word
    // is shown as item 0.
    const std::uint32_t expected[] = {stateDone, stateInvalid, stateToDo, stateToDo, stateDone, stateDone};
    const int shown[] = {1, 0, 0, 0, 1, 1};
    ShowStationStates(dialog_, records_);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(records_.StationWord(i), expected[i]) << i;
        EXPECT_EQ(dialog_.Selection(1027 + i), shown[i]) << i;
    }
    // Written back, the invalid word of "Final Test" becomes 0.
    SaveStatesToIni(folder_, records_);
    EXPECT_NE(ReadFile().find("Final Test=0\r\n"), std::string::npos);
}

TEST_F(StationFlagFileTest, MissingFileKeepsEveryWord) {
    // A sentinel word shows that a failed load leaves each word as it was.
    records_.SetStationWord(0, 0x12345678);
    EXPECT_FALSE(LoadStatesFromIni(folder_, records_));
    EXPECT_EQ(records_.StationWord(0), 0x12345678u);
}

// The phone's answer lacks a station (a program slower than the pause, a
// file replaced underneath, a hostile phone): the read fails and not one of
// the values it does hold is taken.
TEST_F(StationFlagFileTest, AFileWithoutAllSixStationsGivesNoWordAtAll) {
    const char* lines[] = {"Calibration=1", "Final Test=1", "Board MMI=1",
                           "Assembly MMI=1", "Antenna Test=1", "Write IMEI=1"};
    struct Case {
        std::string why;
        std::string text;
    };
    std::vector<Case> cases;
    // Six cases each drop one station's line.
    for (std::size_t missing = 0; missing < 6; ++missing) {
        std::string text = "[Pelmora]\r\n";
        for (std::size_t i = 0; i < 6; ++i)
            if (i != missing) text += std::string(lines[i]) + "\r\n";
        cases.push_back({std::string("without ") + lines[missing], text});
    }
    // A stored -1 counts as missing, the same as an absent key.
    cases.push_back({"a value of -1", "[Pelmora]\r\nCalibration=1\r\nFinal Test=1\r\nBoard MMI=1\r\n"
                                      "Assembly MMI=1\r\nAntenna Test=-1\r\nWrite IMEI=1\r\n"});
    cases.push_back({"the keys in another section", "[Other]\r\nCalibration=1\r\nFinal Test=1\r\n"
                                                    "Board MMI=1\r\nAssembly MMI=1\r\nAntenna Test=1\r\nWrite IMEI=1\r\n"});
    cases.push_back({"an empty file", ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case starts from stateToDo, so any taken value of 1 would show up as stateDone.
        for (int i = 0; i < 6; ++i) records_.SetStationWord(i, stateToDo);
        WriteFile(c.text);
        EXPECT_FALSE(LoadStatesFromIni(folder_, records_));
        for (int i = 0; i < 6; ++i) EXPECT_EQ(records_.StationWord(i), stateToDo) << i;
    }
}

TEST_F(StationFlagFileTest, ListsHoldToDoThenDoneAndNamesFollowTheTable) {
    for (int id = 1027; id <= 1032; ++id) {
        ASSERT_EQ(dialog_.ItemCount(id), 2);
        EXPECT_EQ(dialog_.ItemText(id, 0), "To do");
        EXPECT_EQ(dialog_.ItemText(id, 1), "Done");
    }
    std::string name = "unchanged";
    // 1026 is just below the list range, so the name stays unchanged.
    StationName(1026, name);
    EXPECT_EQ(name, "unchanged");
    // 1031 is the fifth list, whose table entry is "Antenna Test".
    StationName(1031, name);
    EXPECT_EQ(name, "Antenna Test");
}

}  // namespace
}  // namespace benchory
