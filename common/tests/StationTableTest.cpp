/*
 * Checks the rules the station table relies on. The state words sit four bytes apart from offset
 * 136 and end exactly at the end of ProductionParam, list identifiers and names resolve to the
 * right index, file values round-trip through state words, and 32-bit words are stored low byte
 * first.
 */
#include "StationTable.h"

#include <gtest/gtest.h>

namespace benchory {
namespace {

TEST(StationTable, StateWordsLieInsideProductionParamInOrder) {
    std::size_t expected = 136;
    for (const auto& s : stationTable) {
        EXPECT_EQ(s.stateOffset, expected) << s.name;
        expected += 4;
    }
    // Six words starting at 136 end at 160, which must equal productionParamSize, so an added
    // station or a shifted offset fails here.
    EXPECT_EQ(expected, productionParamSize);
}

TEST(StationTable, ListsAndNamesFindTheirStation) {
    EXPECT_EQ(StationOfList(1027), 0);
    EXPECT_EQ(StationOfList(1032), 5);
    EXPECT_FALSE(StationOfList(1026));
    EXPECT_FALSE(StationOfList(1033));
    EXPECT_EQ(StationOfName("antenna test"), 4);
    // Names match as whole strings only, so a prefix finds nothing.
    EXPECT_FALSE(StationOfName("Antenna"));
}

TEST(StationTable, FileValuesMapToStateWordsAndBack) {
    struct Case { long value; std::uint32_t word; int back; };
    for (auto c : {Case{1, stateDone, 1}, Case{0, stateToDo, 0}, Case{2, stateInvalid, 0},
                   Case{-1, stateInvalid, 0}}) {
        EXPECT_EQ(StateFromFileValue(c.value), c.word) << c.value;
        EXPECT_EQ(FileValueFromState(c.word), c.back) << c.value;
    }
    // Any non-zero word, not just the named constants, writes back as file value 0.
    EXPECT_EQ(FileValueFromState(0x12345678), 0);
}

TEST(StationTable, LittleEndianWords) {
    std::uint8_t b[4];
    StoreLe32(b, downloadModeRequest);
    EXPECT_EQ(b[0], 0x00); EXPECT_EQ(b[1], 0x00); EXPECT_EQ(b[2], 0xFF); EXPECT_EQ(b[3], 0xFF);
    EXPECT_EQ(LoadLe32(b), downloadModeRequest);
}

}  // namespace
}  // namespace benchory
