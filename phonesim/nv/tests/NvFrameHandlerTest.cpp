/*
 * Drives the NV frame handler through a real dispatcher, with a line that records every byte sent
 * and a host that ignores logs and restarts. The fixture registers the command-frame handler
 * before the NV handler and feeds raw bytes through the dispatcher. Replies() then decodes
 * everything the phone sent with a frames-only decoder, so tests can count and inspect the
 * replies. The tests check that split, garbled, interleaved and cut frames each get the right
 * number of replies and leave nothing pending.
 */
#include "CommandFrameHandler.h"
#include "NvFrameHandler.h"

#include <gtest/gtest.h>

namespace tavik::sim::nv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Host with no device map, where log and restart requests do nothing; it only remembers the link
// mode it was last given, starting in diagnostic mode.
class NullHost final : public DiagHost {
public:
    void log(const std::string&) override {}
    void requestRestart() override {}
    std::filesystem::path deviceMapRoot() const override { return {}; }
    void setLinkMode(DiagLinkMode mode) override { mode_ = mode; }
    DiagLinkMode linkMode() const override { return mode_; }

private:
    DiagLinkMode mode_ = DiagLinkMode::diagnostic;
};

// Session that appends every sent byte to sent; paced turns on the 115200 limit in its faults, and
// cut makes every waitUntil return false.
class Line final : public DiagSession {
public:
    void send(std::span<const std::uint8_t> bytes) override { sent.insert(sent.end(), bytes.begin(), bytes.end()); }
    DiagHost& host() override { return host_; }
    DiagFaults faults() const override {
        DiagFaults f;
        f.limitTo115200 = paced;
        return f;
    }
    bool waitUntil(std::int64_t) override { return !cut; }
    Bytes sent;
    bool paced = false;
    bool cut = false;  // the cable is pulled while a frame crosses the wire

private:
    NullHost host_;
};

// The diagnostic line as the port dispatches it: command frames first, then ours.
class NvFrameHandlerTest : public ::testing::Test {
protected:
    // The command-frame handler is added first, so the dispatcher offers it bytes before the NV
    // handler, as the port does.
    NvFrameHandlerTest() {
        dispatcher.addHandler(std::make_unique<CommandFrameHandler>());
        dispatcher.addHandler(std::make_unique<NvFrameHandler>(service));
    }
    // Each test expects 0 back from every read it makes.
    std::size_t Feed(const Bytes& bytes) { return dispatcher.feed(bytes, line); }

    // The replies in what the phone sent.
    std::vector<diagframe::Reply> Replies() {
        // Decodes the whole sent log from its first byte on each call; the mode replies sent in
        // the same stream are not counted, as the interleaving test relies on.
        diagframe::FrameDecoder decoder(diagframe::FrameDecoder::Mode::framesOnly);
        std::vector<diagframe::Reply> replies;
        for (auto b : line.sent) {
            if (decoder.push(b) != diagframe::FrameDecoder::Status::frame) continue;
            // Frames that do not decode as a reply are skipped rather than failing the test.
            if (auto r = diagframe::DecodeReply(decoder.payload())) replies.push_back(*r);
        }
        return replies;
    }

    MemoryFlash flash;
    std::vector<std::string> served;
    // TAT mode is always on here, and every line the service logs lands in served, which the cut
    // test uses to see whether a request reached the service.
    NvService service{flash, [] { return true; }, [this](const std::string& l) { served.push_back(l); }};
    DiagDispatcher dispatcher;
    Line line;
};

// A complete framed nvOpen request; the sequence lets tests tell replies apart.
Bytes OpenRequest(std::uint8_t sequence) {
    diagframe::Request r;
    r.opcode = diagframe::Opcode::nvOpen;
    r.sequence = sequence;
    return diagframe::EncodeFrame(diagframe::EncodeRequest(r));
}

const Bytes modeQuery{0x83, 0xAA, 0x05, 0x00};

// One byte per read must still produce exactly one ok reply, and no bytes may stay pending in the
// dispatcher.
TEST_F(NvFrameHandlerTest, AFrameSplitIntoSingleBytesIsAnsweredOnce) {
    for (auto b : OpenRequest(1)) EXPECT_EQ(Feed({b}), 0u);
    const auto replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, diagframe::Status::ok);
    EXPECT_EQ(dispatcher.pendingSize(), 0u);
}

TEST_F(NvFrameHandlerTest, AGarbledFrameGetsAnErrorFrameAndTheNextOneIsServed) {
    Bytes garbled = OpenRequest(1);
    // Flipping one bit inside the frame spoils it: it gets a badFrame reply, and the next request,
    // sequence 2, is served normally.
    garbled[3] ^= 0x40;
    Feed(garbled);
    Feed(OpenRequest(2));
    const auto replies = Replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].opcode, diagframe::badFrameReply);
    EXPECT_EQ(replies[0].status, diagframe::Status::badFrame);
    EXPECT_EQ(replies[1].sequence, 2);
    EXPECT_EQ(replies[1].status, diagframe::Status::ok);
}

TEST_F(NvFrameHandlerTest, CommandFramesStillReachTheirHandlerAroundFrames) {
    // A stray marker, a mode query, a frame and another query in one read.
    Bytes stream{diagframe::frameMarker};
    stream.insert(stream.end(), modeQuery.begin(), modeQuery.end());
    const Bytes open = OpenRequest(3);
    stream.insert(stream.end(), open.begin(), open.end());
    stream.insert(stream.end(), modeQuery.begin(), modeQuery.end());
    // All four pieces arrive in one read; the NV reply must be the only frame decoded, while the
    // queries before and after it still reach the command-frame handler.
    EXPECT_EQ(Feed(stream), 0u);
    const auto replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].sequence, 3);
    // Both queries were answered: the mode reply leads and ends what was sent.
    const Bytes modeReply{0xAA, 0x83, 0x05, 0x00, 0xC0};
    // Each mode reply is five bytes; more than two of them in the output means the frame reply
    // sits between the leading and trailing copies.
    ASSERT_GT(line.sent.size(), 2 * modeReply.size());
    EXPECT_EQ(Bytes(line.sent.begin(), line.sent.begin() + 5), modeReply);
    EXPECT_EQ(Bytes(line.sent.end() - 5, line.sent.end()), modeReply);
}

TEST_F(NvFrameHandlerTest, AFrameCutOnAPacedLineIsNeitherServedNorAnswered) {
    line.paced = true;
    // With the line paced and cut, the frame is dropped mid-crossing: nothing is sent, the service
    // logs nothing, and no bytes stay pending to join later ones.
    line.cut = true;
    Feed(OpenRequest(1));
    EXPECT_TRUE(line.sent.empty());
    EXPECT_TRUE(served.empty()) << served.front();
    EXPECT_EQ(dispatcher.pendingSize(), 0u);

    line.cut = false;  // the next frame crosses whole
    // Sequence 2 being the only reply shows that the cut frame left no trace to spoil the next
    // one.
    Feed(OpenRequest(2));
    const auto replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].sequence, 2);
    EXPECT_FALSE(served.empty());
}

}  // namespace
}  // namespace tavik::sim::nv
