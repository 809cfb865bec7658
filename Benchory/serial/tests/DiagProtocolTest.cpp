#include "DiagProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace benchory {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DiagProtocol, FramesAreLittleEndianWords) {
    EXPECT_EQ(MakeCommandFrame(commandHandshake), (CommandFrame{0x83, 0xAA, 0x00, 0x00}));
    EXPECT_EQ(MakeCommandFrame(commandRestart), (CommandFrame{0x83, 0xAA, 0x04, 0x00}));
    EXPECT_EQ(MakeCommandFrame(commandModeQuery), (CommandFrame{0x83, 0xAA, 0x05, 0x00}));
    EXPECT_EQ(MakeCommandFrame(0x1234), (CommandFrame{0x83, 0xAA, 0x34, 0x12}));
}

TEST(DiagProtocol, PhoneSideRecognisesFramesByteByByte) {
    struct Case {
        Bytes bytes;
        FrameMatch match;
        std::uint16_t code;
    };
    for (const auto& c : {Case{{}, FrameMatch::incomplete, 0}, Case{{0x83}, FrameMatch::incomplete, 0},
                          Case{{0x83, 0xAA, 0x05}, FrameMatch::incomplete, 0},
                          Case{{0x83, 0xAA, 0x05, 0x00}, FrameMatch::complete, 5},
                          Case{{0x83, 0xAA, 0x00, 0x01, 0x99}, FrameMatch::complete, 0x0100},
                          Case{{0xAA, 0x83, 0x05, 0x00}, FrameMatch::notAFrame, 0},
                          Case{{0x83, 0x83, 0xAA}, FrameMatch::notAFrame, 0},
                          Case{{'O'}, FrameMatch::notAFrame, 0}}) {
        std::uint16_t code = 0;
        EXPECT_EQ(MatchCommandFrame(c.bytes, code), c.match) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(code, c.code);
    }
}

TEST(DiagProtocol, HandshakeBlocks) {
    struct Case {
        std::string text;
        HandshakeStep tat;
        HandshakeStep at;
    };
    using S = HandshakeStep;
    const std::string eighty(80, '.');
    for (const auto& c : {Case{"", S::keepWaiting, S::keepWaiting}, Case{"I", S::sendAnswer, S::sendAnswer},
                          Case{"O", S::succeeded, S::keepWaiting}, Case{"+UP", S::keepWaiting, S::succeeded},
                          Case{"IO", S::succeeded, S::sendAnswer}, Case{"I+UP", S::sendAnswer, S::succeeded},
                          Case{"o +up i", S::keepWaiting, S::keepWaiting},
                          Case{std::string("\0O", 2), S::keepWaiting, S::keepWaiting},
                          Case{std::string("I\0+UP", 5), S::sendAnswer, S::sendAnswer},
                          Case{eighty + "O", S::keepWaiting, S::keepWaiting},    // past the block
                          Case{eighty.substr(1) + "O", S::succeeded, S::keepWaiting},  // its last byte
                          Case{eighty.substr(2) + "+UP", S::keepWaiting, S::keepWaiting}}) {
        Bytes b(c.text.begin(), c.text.end());
        EXPECT_EQ(ScanHandshakeBlock(b, tatHandshake), c.tat) << ::testing::PrintToString(c.text);
        EXPECT_EQ(ScanHandshakeBlock(b, atCmdHandshake), c.at) << ::testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace benchory
