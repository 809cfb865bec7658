/*
 * Checks how the phone's line reader turns bytes from the PC into replies and host actions. Each
 * test builds a dispatcher with the command frame handler and a RecordingSession, then feeds it
 * bytes. The session keeps every byte sent back and carries the host and the faults the handlers
 * consult. The number `feed` returns is the count of stray bytes it dropped. The tests cover
 * frames split at any point, noise ahead of a frame, the handshake answers and their faults,
 * restart and unknown codes, an extra handler sharing the line, and the cap on waiting bytes.
 */
#include "CommandFrameHandler.h"
#include "DiagHandler.h"
#include "DiagProtocol.h"
#include "RecordingHost.h"

#include <gtest/gtest.h>

namespace tavik::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends each reply to `sent` so a test can compare the whole output of several frames at once.
class RecordingSession : public DiagSession {
public:
    void send(std::span<const std::uint8_t> b) override { sent.insert(sent.end(), b.begin(), b.end()); }
    DiagHost& host() override { return host_; }
    DiagFaults faults() const override { return faults_; }

    Bytes sent;
    testing::RecordingHost host_;
    DiagFaults faults_;
};

class PhoneDiagReader : public ::testing::Test {
protected:
    PhoneDiagReader() { dispatcher_.addHandler(std::make_unique<CommandFrameHandler>()); }

    // Feeds the bytes one at a time, as a slow line delivers them.
    std::size_t Trickle(const Bytes& bytes) {
        std::size_t dropped = 0;
        // Each call gets a one-byte span over the loop's local copy, so a frame can only complete
        // across calls.
        for (auto b : bytes) dropped += dispatcher_.feed({&b, 1}, session_);
        return dropped;
    }

    DiagDispatcher dispatcher_;
    RecordingSession session_;
};

TEST_F(PhoneDiagReader, FramesServedWhateverTheirSplit) {
    // A mode query frame; its reply is the query's two header bytes swapped, the code and zero,
    // then the default mode byte 0xC0.
    const Bytes query{0x83, 0xAA, 0x05, 0x00};
    EXPECT_EQ(Trickle(query), 0u);
    EXPECT_EQ(dispatcher_.feed(query, session_), 0u);
    const Bytes reply{0xAA, 0x83, 0x05, 0x00, 0xC0};
    Bytes twice = reply;
    twice.insert(twice.end(), reply.begin(), reply.end());
    EXPECT_EQ(session_.sent, twice);
}

TEST_F(PhoneDiagReader, StrayBytesAreDroppedAndTheNextFrameStillServed) {
    // A reply echoed back, answers without a prompt, a leading header byte.
    Bytes line{0xAA, 0x83, 0x05, 0x00, 0xC0, 'O', ' ', 0x83, 0x83, 0xAA, 0x05, 0x00};
    // Of the 12 bytes, 8 are dropped: the 5 echoed reply bytes, 'O', ' ' and the first 0x83. Only
    // the last four form a frame, which gets the one reply. The bare answers set no mode.
    EXPECT_EQ(dispatcher_.feed(line, session_), 8u);
    EXPECT_EQ(session_.sent, (Bytes{0xAA, 0x83, 0x05, 0x00, 0xC0}));
    EXPECT_EQ(session_.host_.linkMode(), DiagLinkMode::diagnostic);
}

TEST_F(PhoneDiagReader, HandshakeAnswerPicksTheMode) {
    struct Case {
        std::uint8_t answer;
        DiagFaults faults;
        std::string reply;
        DiagLinkMode mode;
    };
    DiagFaults refuseTat, refuseAt;
    refuseTat.refuseTat = true;
    refuseAt.refuseAt = true;
    // Frame code 0x00 sends "I" and then waits for an answer. 'O' adds "O" and selects tat, while
    // ' ' adds "+UP" and selects AT commands. A refuse fault for the answered kind leaves only "I"
    // and the diagnostic mode. The other refuse fault changes nothing.
    for (const auto& c : {Case{'O', {}, "IO", DiagLinkMode::tat}, Case{' ', {}, "I+UP", DiagLinkMode::atCommand},
                          Case{'O', refuseTat, "I", DiagLinkMode::diagnostic},
                          Case{' ', refuseAt, "I", DiagLinkMode::diagnostic},
                          Case{' ', refuseTat, "I+UP", DiagLinkMode::atCommand}}) {
        DiagDispatcher d;
        d.addHandler(std::make_unique<CommandFrameHandler>());
        RecordingSession s;
        s.faults_ = c.faults;
        Bytes line{0x83, 0xAA, 0x00, 0x00, c.answer, c.answer};  // a second answer is stray
        // The handshake takes one answer byte, so the repeated answer is the single dropped byte.
        EXPECT_EQ(d.feed(line, s), 1u);
        EXPECT_EQ(std::string(s.sent.begin(), s.sent.end()), c.reply) << int(c.answer);
        EXPECT_EQ(s.host_.linkMode(), c.mode) << int(c.answer);
    }
}

TEST_F(PhoneDiagReader, RestartAndUnknownCodes) {
    // Code 0x04 asks the host for a restart without replying. Code 0x63, decimal 99, is logged as
    // ignored and also sends nothing.
    EXPECT_EQ(dispatcher_.feed(Bytes{0x83, 0xAA, 0x04, 0x00, 0x83, 0xAA, 0x63, 0x00}, session_), 0u);
    EXPECT_EQ(session_.host_.restarts, 1);
    EXPECT_TRUE(session_.host_.logged("ignored command code 99"));
    EXPECT_TRUE(session_.sent.empty());
}

// Later traffic kinds plug in beside the command frames.
class EchoFrames : public DiagHandler {
public:
    // Test handler for frames of 0x7E, a length byte, then that many payload bytes, which it
    // echoes. It waits until the whole frame is pending.
    Verdict handle(std::span<const std::uint8_t> pending, DiagSession& s) override {
        if (pending[0] != 0x7E) return {Kind::notMine, 0};
        if (pending.size() < 2 || pending.size() < 2u + pending[1]) return {Kind::needMore, 0};
        s.send(pending.subspan(2, pending[1]));
        return {Kind::consumed, 2u + pending[1]};
    }
};

TEST_F(PhoneDiagReader, PluggedHandlerSharesTheLine) {
    dispatcher_.addHandler(std::make_unique<EchoFrames>());
    // The echo frame, the mode query and the start of a second echo frame share one buffer. The
    // last three bytes wait until 'b' and 'c' complete the frame.
    Bytes line{0x7E, 0x02, 'h', 'i', 0x83, 0xAA, 0x05, 0x00, 0x7E, 0x03, 'a'};
    EXPECT_EQ(dispatcher_.feed(line, session_), 0u);
    EXPECT_EQ(dispatcher_.pendingSize(), 3u);  // the unfinished frame waits
    dispatcher_.feed(Bytes{'b', 'c'}, session_);
    EXPECT_EQ(session_.sent, (Bytes{'h', 'i', 0xAA, 0x83, 0x05, 0x00, 0xC0, 'a', 'b', 'c'}));
}

TEST_F(PhoneDiagReader, AHandlerCannotHoldTheLineForEver) {
    class Greedy : public DiagHandler {
        Verdict handle(std::span<const std::uint8_t>, DiagSession&) override { return {Kind::needMore, 0}; }
    };
    DiagDispatcher d;
    d.addHandler(std::make_unique<Greedy>());
    Bytes chunk(4096, 0x55);
    // Greedy never consumes, so 40 chunks of 4096 bytes would all wait without the dispatcher's
    // cap.
    for (int i = 0; i < 40; ++i) d.feed(chunk, session_);
    EXPECT_LE(d.pendingSize(), DiagDispatcher::maxPending);
}

}  // namespace
}  // namespace tavik::sim
