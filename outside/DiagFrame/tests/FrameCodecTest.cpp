#include "Crc16.h"
#include "FrameCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace diagframe {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Mode = FrameDecoder::Mode;

// What a decoder made of a byte stream, written compactly: "F:<n>" a frame of
// n payload bytes, "E:<error>" a bad frame, "O:<n>" n bytes outside frames.
struct Decoded {
    std::vector<std::string> events;
    std::vector<Bytes> frames;
    Bytes outside;
};

Decoded Decode(Mode mode, const Bytes& stream) {
    FrameDecoder decoder(mode);
    Decoded d;
    std::size_t outsideRun = 0;
    auto flushOutside = [&] {
        if (outsideRun) d.events.push_back("O:" + std::to_string(outsideRun));
        outsideRun = 0;
    };
    for (std::uint8_t b : stream) {
        switch (decoder.push(b)) {
            case FrameDecoder::Status::pending:
                break;
            case FrameDecoder::Status::outside:
                outsideRun += decoder.outsideBytes().size();
                d.outside.insert(d.outside.end(), decoder.outsideBytes().begin(), decoder.outsideBytes().end());
                break;
            case FrameDecoder::Status::frame:
                flushOutside();
                d.events.push_back("F:" + std::to_string(decoder.payload().size()));
                d.frames.emplace_back(decoder.payload().begin(), decoder.payload().end());
                break;
            case FrameDecoder::Status::error:
                flushOutside();
                d.events.push_back(std::string("E:") + FrameErrorName(decoder.error()));
                break;
        }
    }
    flushOutside();
    return d;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 37 + 11);
    return b;
}

// A frame as the encoder would make it but with a length field of our choice.
Bytes FrameWithLength(std::uint16_t length, const Bytes& payload) {
    Bytes body{std::uint8_t(length), std::uint8_t(length >> 8)};
    body.insert(body.end(), payload.begin(), payload.end());
    const auto crc = Crc16(body);
    body.push_back(std::uint8_t(crc));
    body.push_back(std::uint8_t(crc >> 8));
    Bytes frame{frameMarker};
    for (auto b : body) {
        if (b == frameMarker || b == escapeByte) {
            frame.push_back(escapeByte);
            frame.push_back(b ^ escapeXor);
        } else {
            frame.push_back(b);
        }
    }
    frame.push_back(frameMarker);
    return frame;
}

TEST(DiagFrameCodec, Crc16MatchesTheHdlcCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(Crc16(Bytes(check.begin(), check.end())), 0x906E);
}

TEST(DiagFrameCodec, PayloadsSurviveTheRoundTripOnBothReaders) {
    Bytes allValues(256);
    for (int i = 0; i < 256; ++i) allValues[std::size_t(i)] = std::uint8_t(i);
    const std::vector<Bytes> payloads = {
        {}, {0x00}, {frameMarker}, {escapeByte}, {escapeByte, frameMarker, escapeByte},
        allValues, Pattern(maxPayload), Bytes(maxPayload, frameMarker),
    };
    for (const auto& payload : payloads) {
        const Bytes frame = EncodeFrame(payload);
        ASSERT_FALSE(frame.empty());
        // No marker inside the frame: a reader can always find its end.
        EXPECT_EQ(std::count(frame.begin() + 1, frame.end() - 1, frameMarker), 0);
        for (Mode mode : {Mode::sharedLine, Mode::framesOnly}) {
            const auto d = Decode(mode, frame);
            ASSERT_EQ(d.frames.size(), 1u) << "payload of " << payload.size();
            EXPECT_EQ(d.frames[0], payload);
        }
    }
}

TEST(DiagFrameCodec, MarkerAndEscapeAreEscapedAndNothingElseIs) {
    const Bytes frame = EncodeFrame(Bytes{0x7E, 0x7D, 0x5E, 0x83});
    // 7E | len 04 00 | 7D 5E  7D 5D  5E 83 | crc crc | 7E (crc bytes may be escaped too)
    ASSERT_GE(frame.size(), 12u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 9), (Bytes{0x7E, 0x04, 0x00, 0x7D, 0x5E, 0x7D, 0x5D, 0x5E, 0x83}));
}

TEST(DiagFrameCodec, DecoderTellsHowFarTheFrameComingInHasGot) {
    // Escaped bytes count once; the length is known from its second byte on.
    const Bytes payload = {frameMarker, 1, 2, escapeByte, 4};
    const Bytes frame = EncodeFrame(payload);
    FrameDecoder decoder(Mode::framesOnly);
    std::size_t last = 0;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        ASSERT_EQ(decoder.push(frame[i]), FrameDecoder::Status::pending);
        EXPECT_GE(decoder.bytesTaken(), last);
        last = decoder.bytesTaken();
        EXPECT_LE(last, payload.size() + frameOverhead);
        EXPECT_EQ(decoder.bytesAnnounced(), last >= 2 ? payload.size() + frameOverhead : 0u) << i;
    }
    EXPECT_EQ(last, payload.size() + frameOverhead);
    ASSERT_EQ(decoder.push(frame.back()), FrameDecoder::Status::frame);
    EXPECT_EQ(decoder.bytesTaken(), 0u);
    EXPECT_EQ(decoder.bytesAnnounced(), 0u);
    // An impossible length announces nothing.
    FrameDecoder spoiled(Mode::framesOnly);
    for (std::uint8_t b : {frameMarker, std::uint8_t(0xFF), std::uint8_t(0xFF), std::uint8_t(1)}) spoiled.push(b);
    EXPECT_EQ(spoiled.bytesAnnounced(), 0u);
}

TEST(DiagFrameCodec, EncoderRefusesOversizePayloads) {
    EXPECT_TRUE(EncodeFrame(Bytes(maxPayload + 1)).empty());
}

struct StreamCase {
    const char* fault;
    Mode mode;
    Bytes stream;
    std::vector<std::string> events;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.fault; }

class DamagedStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DamagedStreams, DecoderReportsAndResynchronises) {
    const auto& c = GetParam();
    EXPECT_EQ(Decode(c.mode, c.stream).events, c.events) << c.fault;
}

Bytes Good(std::size_t n = 5) { return EncodeFrame(Pattern(n)); }

Bytes GarbledAt(std::size_t at) {
    Bytes f = Good(20);
    f[at] ^= 0x01;
    return f;
}

// Flips a bit of the last check byte, which the pattern keeps clear of 0x7E and 0x7D.
Bytes GarbledCheck() {
    Bytes f = Good(20);
    f[f.size() - 2] ^= 0x01;
    return f;
}

Bytes LostByteAt(std::size_t at) {
    Bytes f = Good(20);
    f.erase(f.begin() + std::ptrdiff_t(at));
    return f;
}

Bytes WithoutClosingMarker(Bytes f) {
    f.pop_back();
    return f;
}

Bytes Truncated(Bytes f, std::size_t keep) {
    f.resize(keep);
    return f;
}

const Bytes noise = {0x01, 0x83, 0xAA, 0x4F, 0x49, 0x20};
const Bytes commandFrame = {0x83, 0xAA, 0x05, 0x00};

INSTANTIATE_TEST_SUITE_P(
    DiagFrame, DamagedStreams,
    ::testing::Values(
        StreamCase{"garbled payload byte", Mode::framesOnly, Cat({GarbledAt(8), Good()}), {"E:CRC mismatch", "F:5"}},
        StreamCase{"garbled check sequence", Mode::sharedLine, Cat({GarbledCheck(), Good()}), {"E:CRC mismatch", "F:5"}},
        StreamCase{"lost payload byte", Mode::framesOnly, Cat({LostByteAt(9), Good()}),
                   {"E:length field disagrees with the frame", "F:5"}},
        StreamCase{"garbled length field", Mode::sharedLine, Cat({GarbledAt(1), Good()}),
                   {"E:length field disagrees with the frame", "F:5"}},
        StreamCase{"leading frame markers", Mode::framesOnly, Cat({Bytes(5, frameMarker), Good()}), {"F:5"}},
        StreamCase{"leading frame markers on the shared line", Mode::sharedLine,
                   Cat({Bytes(3, frameMarker), Good()}), {"F:5"}},
        StreamCase{"random data before a frame", Mode::framesOnly, Cat({noise, Good()}), {"O:6", "F:5"}},
        StreamCase{"random data between frames", Mode::framesOnly, Cat({Good(), noise, Good(7)}),
                   // the closing marker may open a frame, so noise counts as a bad one
                   {"F:5", "E:frame too long", "F:7"}},
        StreamCase{"command frames between frames", Mode::sharedLine, Cat({Good(), commandFrame, Good(7)}),
                   {"F:5", "O:4", "F:7"}},
        StreamCase{"command frame after a stray marker", Mode::sharedLine,
                   Cat({Bytes{frameMarker}, commandFrame, Good()}), {"O:4", "F:5"}},
        StreamCase{"truncated frame, then a whole one", Mode::framesOnly, Cat({Truncated(Good(20), 12), Good()}),
                   {"E:length field disagrees with the frame", "F:5"}},
        StreamCase{"lost closing marker on the PC's line", Mode::framesOnly,
                   Cat({WithoutClosingMarker(Good()), Good(6), Good(7)}), {"F:5", "F:6", "F:7"}},
        StreamCase{"lost closing marker on the shared line costs the next frame", Mode::sharedLine,
                   Cat({WithoutClosingMarker(Good()), Good(6), Good(7)}), {"F:5", "O:10", "F:7"}},
        StreamCase{"escape before a non-escapable byte", Mode::framesOnly,
                   Cat({Bytes{0x7E, 0x02, 0x00, 0x7D, 0x41, 0x00, 0x00, 0x00, 0x7E}, Good()}),
                   {"E:bad escape sequence", "F:5"}},
        StreamCase{"escape right before the closing marker", Mode::sharedLine,
                   Cat({Bytes{0x7E, 0x00, 0x7D, 0x7E}, Good()}), {"E:bad escape sequence", "F:5"}},
        StreamCase{"too short to hold a length and a check", Mode::framesOnly,
                   Cat({Bytes{0x7E, 0x01, 0x00, 0x7E}, Good()}), {"E:frame too short", "F:5"}},
        StreamCase{"oversize length field on the PC's line", Mode::framesOnly,
                   Cat({FrameWithLength(maxPayload + 1, Pattern(10)), Good()}), {"E:frame too long", "F:5"}},
        StreamCase{"oversize length field on the shared line is no frame", Mode::sharedLine,
                   Cat({FrameWithLength(0xFFFF, Bytes{}), Good()}), {"O:4", "F:5"}},
        StreamCase{"frame running past its length on the shared line", Mode::sharedLine,
                   Cat({Bytes{0x7E, 0x00, 0x00, 0x12, 0x34}, commandFrame, Good()}),
                   {"E:length field disagrees with the frame", "O:3", "F:5"}},
        StreamCase{"endless noise after a marker", Mode::framesOnly,
                   Cat({Bytes{frameMarker}, Bytes(3 * maxPayload, 0x55), Good()}),
                   {"E:frame too long", "F:5"}}),
    [](const auto& info) {
        std::string name = info.param.fault;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
}  // namespace diagframe
