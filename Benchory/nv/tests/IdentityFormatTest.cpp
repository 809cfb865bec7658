/*
 * Tests for the identity helpers: reading BT address text, putting the address and FSN into a
 * PhoneRecords copy and reading them back, and the FTM flag worked out from the station words.
 * Records are pre-filled so the tests can see which bytes a helper leaves alone.
 */
#include "IdentityFormat.h"

#include <gtest/gtest.h>

namespace benchory {
namespace {

TEST(IdentityFormat, BtAddressValidity) {
    struct Case { const char* text; bool valid; };
    // The …8b00 and …8b3f cases are refused while …8aff just below and …8b40 just above pass,
    // which pins both edges of that range; hex letter case does not matter.
    for (auto c : {Case{"000000000000", false}, Case{"ffffffffffff", false}, Case{"FFFFFFFFFFFF", false},
                   Case{"00112233445a", true}, Case{"0011229e8b00", false}, Case{"0011229e8b3f", false},
                   Case{"0011229e8b40", true}, Case{"0011229e8aff", true},
                   Case{"00112233g455", true},   // stops at 'g': 0x00112233 is still valid
                   Case{"g01122334455", false},  // nothing before the bad digit: 0
                   Case{"0x1122334455", true}}) {
        EXPECT_EQ(IsValidBtAddress(ParseHex64(c.text)), c.valid) << c.text;
    }
    // ParseHex64 skips leading blanks and takes a 0x prefix, which IsBtAddressText below refuses.
    EXPECT_EQ(ParseHex64("  0x1A"), 0x1Au);
    EXPECT_EQ(ParseHex64("00112233g455"), 0x00112233u);
}

// The box's text must be the address itself: a conversion that stops early
// or takes a sign stores another address than was typed.
TEST(IdentityFormat, OnlyTwelveHexDigitsAreAnAddressAndAllOnesIsRefusedIn48Bits) {
    struct Case { const char* text; bool address; };
    // Only exactly twelve hex digits pass: a sign, a prefix, a blank, a bad digit, or 11 or 13
    // characters all fail.
    for (auto c : {Case{"00112233445a", true}, Case{"A1B2C3D4E5F6", true}, Case{"00112g9e8b40", false},
                   Case{"-00000000001", false}, Case{"+00000000001", false}, Case{"0x1122334455", false},
                   Case{" 01122334455", false}, Case{"0011223344556", false}, Case{"00112233445", false}}) {
        EXPECT_EQ(IsBtAddressText(c.text), c.address) << c.text;
    }
    EXPECT_FALSE(IsValidBtAddress(ParseHex64("-00000000001"))) << "all 48 address bits set";
    EXPECT_FALSE(IsValidBtAddress(0xFFFFFFFFFFFFFFFFu));
}

TEST(IdentityFormat, BtAddressRoundTripsThroughTheRecordKeepingItsTail) {
    PhoneRecords r;
    r.btAddrInfo.fill(0xAB);
    PutBtAddress(r, ParseHex64("a1b2c3d4e5f6"));
    EXPECT_EQ(BtAddressText(r), "a1b2c3d4e5f6");
    // a1b2c3d4e5f6 lands least significant byte first in bytes 4 to 9 (f6 … a1). Bytes 0 to 3 are
    // zeroed despite the 0xAB fill, and bytes 10 and 11 keep it.
    const std::uint8_t expected[12] = {0, 0, 0, 0, 0xf6, 0xe5, 0xd4, 0xc3, 0xb2, 0xa1, 0xAB, 0xAB};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(r.btAddrInfo[std::size_t(i)], expected[i]) << i;
}

TEST(IdentityFormat, FsnFieldAndClearWord) {
    PhoneRecords r;
    r.productionParam.fill(0x55);
    PutFsn(r, "SN-0001");
    EXPECT_EQ(FsnFromRecord(r), "SN-0001");
    // PutFsn also zeroes the 32-bit word at offset 128.
    EXPECT_EQ(LoadLe32(r.productionParam.data() + 128), 0u);
    EXPECT_EQ(r.productionParam[64], 0x55);  // bytes past the field stay
    PutFsn(r, "");
    EXPECT_EQ(r.productionParam[0], 0);
    // A 70-character FSN is cut to the 64-byte field with no terminator written past it, so byte
    // 64 keeps 0x55.
    PutFsn(r, std::string(70, 'x'));
    EXPECT_EQ(FsnFromRecord(r), std::string(64, 'x'));
    EXPECT_EQ(r.productionParam[64], 0x55);
}

TEST(IdentityFormat, FtmFlagRule) {
    // Station words in table order: D = Done, T = To do.
    struct Case { const char* states; std::uint32_t previous; std::uint32_t flag; };
    // The previous flag can decide the result: DDDDTD gives 0 from 0 but 0xFFFF0000 from
    // 0xFFFFFFFF.
    for (auto c : {Case{"DDDDDD", 0, 0xFFFFFFFF}, Case{"DDTTDD", 0, 0xFFFFFFFF},
                   Case{"DDDDTD", 0xFFFFFFFF, 0xFFFF0000}, Case{"DDTDTD", 0, 0xFFFFFFFF},
                   Case{"DDDDTD", 0, 0}, Case{"TDDDDD", 0, 0}, Case{"TDTDDD", 0, 0},
                   Case{"DDDDDT", 0xFFFF0000, 0xFFFF0000}}) {
        PhoneRecords r;
        for (int i = 0; i < 6; ++i) r.SetStationWord(i, c.states[i] == 'D' ? stateDone : stateToDo);
        EXPECT_EQ(ComputeFtmFlag(r, c.previous), c.flag) << c.states << " " << c.previous;
    }
}

}  // namespace
}  // namespace benchory
