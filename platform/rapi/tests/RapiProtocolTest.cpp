/*
 * Checks the byte format of the remote-API messages by encoding and decoding requests, replies and
 * greetings. Each frame is a length header of frameHeaderSize bytes followed by a body, and the
 * decoders see only the body. Encoded builds a frame and checks that its header matches the body,
 * and Body strips the header for the decoders. The tests cover four things: sample values must
 * round-trip, every cut or extra byte must be refused, hand-built bodies that break a limit must
 * be refused, and the encoders and BodyLength must refuse values past their bounds.
 */
#include "rapi/RapiProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rapi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Expects a frame at least frameHeaderSize bytes long; every caller passes one an encoder
// produced.
std::span<const std::uint8_t> Body(const Bytes& frame) {
    return std::span(frame).subspan(frameHeaderSize);
}

// A frame's body with its length prefix checked.
Bytes Encoded(const Request& request) {
    Bytes frame;
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that
    // return void.
    EXPECT_TRUE(EncodeRequest(request, frame));
    // The header must announce exactly the bytes after it, so a frame can be split off a stream by
    // its prefix alone.
    EXPECT_EQ(BodyLength(frame), frame.size() - frameHeaderSize);
    return frame;
}

Bytes Encoded(const Reply& reply) {
    Bytes frame;
    EXPECT_TRUE(EncodeReply(reply, frame));
    EXPECT_EQ(BodyLength(frame), frame.size() - frameHeaderSize);
    return frame;
}

// Each request kind at its edges: a full data chunk, an empty write, a path of exactly
// maxPathUnits units, a command line of exactly maxCommandLineUnits units, an empty command line,
// an empty path and the all-ones handle.
std::vector<Request> SampleRequests() {
    return {
        FindFirstFileRequest{u"\\Windows\\System\\System.mky"},
        FindCloseRequest{7},
        GetFileAttributesRequest{u""},
        CreateFileRequest{u"\\Program Files\\Pelmora.exe", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL},
        ReadFileRequest{3, static_cast<std::uint32_t>(maxDataChunk)},
        WriteFileRequest{3, Bytes(maxDataChunk, 0xA5)},
        WriteFileRequest{3, {}},
        CloseHandleRequest{0xFFFFFFFF},
        DeleteFileRequest{std::u16string(maxPathUnits, u'x')},
        CreateProcessRequest{u"\\Program Files\\Pelmora.exe", std::u16string(maxCommandLineUnits, u'1')},
        CreateProcessRequest{u"\\a", u""},
    };
}

std::vector<Reply> SampleReplies() {
    std::vector<Reply> replies;
    // The fourth field carries the op's number: the search handle here, and elsewhere a file
    // handle, attributes or a byte count.
    Reply find{Op::FindFirstFile, true, 0, 5, {}, {}, {}};
    // A size of 0x100000000 needs more than 32 bits, so a size that kept only its low half would
    // decode as 0 and fail the comparison.
    find.find = FindData{FILE_ATTRIBUTE_NORMAL, 1, 2, 3, 0x100000000ull, 99, u"System.mky"};
    replies.push_back(find);
    // A success that still carries an error code, as a create over an existing file reports
    // ERROR_ALREADY_EXISTS together with its handle.
    replies.push_back(Reply{Op::CreateFile, true, ERROR_ALREADY_EXISTS, 9, {}, {}, {}});
    replies.push_back(Reply{Op::GetFileAttributes, true, 0, FILE_ATTRIBUTE_DIRECTORY, {}, {}, {}});
    replies.push_back(Reply{Op::WriteFile, true, 0, 4096, {}, {}, {}});
    replies.push_back(Reply{Op::ReadFile, true, 0, 0, {}, {}, Bytes(maxDataChunk, 1)});
    replies.push_back(Reply{Op::ReadFile, true, 0, 0, {}, {}, {}});
    replies.push_back(Reply{Op::CreateProcess, true, 0, 0, {}, ProcessInfo{1, 2, 4242, 4242}, {}});
    replies.push_back(Reply{Op::DeleteFile, true, 0, 0, {}, {}, {}});
    // Failures carry only their error code and no payload.
    replies.push_back(Reply{Op::CloseHandle, false, ERROR_INVALID_HANDLE, 0, {}, {}, {}});
    replies.push_back(Reply{Op::FindFirstFile, false, ERROR_FILE_NOT_FOUND, 0, {}, {}, {}});
    return replies;
}

TEST(RapiProtocol, EveryRequestAndReplyRoundTrips) {
    for (const auto& request : SampleRequests()) {
        const Bytes frame = Encoded(request);
        const auto decoded = DecodeRequest(Body(frame));
        ASSERT_TRUE(decoded) << "op " << static_cast<int>(OpOf(request));
        EXPECT_EQ(*decoded, request);
    }
    for (const auto& reply : SampleReplies()) {
        const Bytes frame = Encoded(reply);
        // The expected op is passed in because a reply's layout depends on the request it answers,
        // and a reply to any other op must be refused.
        const auto decoded = DecodeReply(Body(frame), reply.op);
        ASSERT_TRUE(decoded) << "op " << static_cast<int>(reply.op);
        EXPECT_EQ(*decoded, reply);
    }
    for (auto state : {PhoneState::Answering, PhoneState::Booting, PhoneState::Busy, PhoneState::Refused}) {
        const Bytes frame = EncodeGreeting(state);
        EXPECT_EQ(DecodeGreeting(Body(frame)), state);
    }
}

TEST(RapiProtocol, EveryTruncationAndEveryExtraByteIsRefused) {
    for (const auto& request : SampleRequests()) {
        const Bytes frame = Encoded(request);
        const auto body = Body(frame);
        // Every strict prefix is refused, from the empty body up to one byte short. So no valid
        // body is a prefix of another, and a decoder cannot stop early.
        for (std::size_t n = 0; n < body.size(); ++n)
            EXPECT_FALSE(DecodeRequest(body.first(n))) << "op " << static_cast<int>(OpOf(request)) << " cut at " << n;
        Bytes longer(body.begin(), body.end());
        // A single trailing zero must also be refused: the whole body has to be consumed.
        longer.push_back(0);
        EXPECT_FALSE(DecodeRequest(longer));
    }
    for (const auto& reply : SampleReplies()) {
        const Bytes frame = Encoded(reply);
        const auto body = Body(frame);
        for (std::size_t n = 0; n < body.size(); ++n)
            EXPECT_FALSE(DecodeReply(body.first(n), reply.op)) << "op " << static_cast<int>(reply.op) << " cut at " << n;
        Bytes longer(body.begin(), body.end());
        longer.push_back(0);
        EXPECT_FALSE(DecodeReply(longer, reply.op));
    }
}

// Little-endian helpers for hand-made bodies.
void Put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Body of a one-path request: the op byte, a 16-bit unit count, then that many units of fill, all
// little-endian.
Bytes PathBody(Op op, std::size_t units, char16_t fill) {
    Bytes b{static_cast<std::uint8_t>(op)};
    Put16(b, static_cast<std::uint16_t>(units));
    for (std::size_t i = 0; i < units; ++i) Put16(b, fill);
    return b;
}

TEST(RapiProtocol, RequestsOutOfBoundsAreRefused) {
    struct Case {
        const char* what;
        Bytes body;
    };
    Bytes nulInside = PathBody(Op::DeleteFile, 3, u'a');
    // With 3 units, bytes 3–4 hold the first unit and bytes 5–6 the second. Zeroing 5 and 6 puts a
    // NUL inside the path.
    nulInside[5] = 0;
    nulInside[6] = 0;
    Bytes bigRead{static_cast<std::uint8_t>(Op::ReadFile)};
    Put32(bigRead, 1);
    Put32(bigRead, static_cast<std::uint32_t>(maxDataChunk + 1));
    Bytes bigWrite{static_cast<std::uint8_t>(Op::WriteFile)};
    Put32(bigWrite, 1);
    Put32(bigWrite, static_cast<std::uint32_t>(maxDataChunk + 1));
    // The write really holds maxDataChunk + 1 bytes, so its count is consistent and only the limit
    // is broken.
    bigWrite.resize(bigWrite.size() + maxDataChunk + 1);
    Bytes lyingWrite{static_cast<std::uint8_t>(Op::WriteFile)};
    Put32(lyingWrite, 1);
    // Only 16 bytes follow the count, so the decoder has to notice the shortfall rather than read
    // or reserve what the count claims.
    Put32(lyingWrite, 0xFFFFFFF0);  // announces far more than follows
    lyingWrite.resize(lyingWrite.size() + 16);
    Bytes longCommand = PathBody(Op::CreateProcess, 2, u'a');
    Put16(longCommand, static_cast<std::uint16_t>(maxCommandLineUnits + 1));
    // The path is valid and the command line holds as many bytes as its count announces. Only that
    // count is out of bounds.
    longCommand.resize(longCommand.size() + 2 * (maxCommandLineUnits + 1), 'x');

    const Case cases[] = {
        {"empty body", {}},
        {"op 0", {0}},
        {"op past the last", {10, 0, 0}},
        {"a reply where a request belongs", {0x81, 0, 0}},
        {"path one unit too long", PathBody(Op::FindFirstFile, maxPathUnits + 1, u'a')},
        {"path with a NUL", nulInside},
        {"read over the chunk limit", bigRead},
        {"write over the chunk limit", bigWrite},
        {"write announcing more than it holds", lyingWrite},
        {"command line too long", longCommand},
    };
    for (const auto& c : cases) EXPECT_FALSE(DecodeRequest(c.body)) << c.what;
}

TEST(RapiProtocol, RepliesThatCannotBeTrustedAreRefused) {
    // A reply body starts with the op byte, an ok byte and a 32-bit error; the payload follows.
    auto header = [](std::uint8_t op, std::uint8_t ok, std::uint32_t error) {
        Bytes b{op, ok};
        Put32(b, error);
        return b;
    };
    // 0x84 is the reply to CreateFile, which is why the case below expects Op::CreateFile.
    Bytes zeroHandle = header(0x84, 1, 0);
    Put32(zeroHandle, 0);
    Bytes invalidAttributes = header(0x83, 1, 0);
    Put32(invalidAttributes, INVALID_FILE_ATTRIBUTES);
    Bytes bigWritten = header(0x86, 1, 0);
    Put32(bigWritten, static_cast<std::uint32_t>(maxDataChunk + 1));
    Bytes zeroProcess = header(0x89, 1, 0);
    for (int i = 0; i < 4; ++i) Put32(zeroProcess, 0);
    Bytes emptyName = header(0x81, 1, 0);
    Put32(emptyName, 1);
    // Zero bytes fill the fixed fields of the entry, and the name length written next is 0.
    emptyName.resize(emptyName.size() + 4 + 8 * 4 + 4, 0);
    Put16(emptyName, 0);

    struct Case {
        const char* what;
        Bytes body;
        Op expected;
    };
    const Case cases[] = {
        {"reply to another op", header(0x87, 1, 0), Op::DeleteFile},
        {"request op without reply flag", header(0x08, 1, 0), Op::DeleteFile},
        {"ok flag neither 0 nor 1", header(0x88, 2, 0), Op::DeleteFile},
        {"failure without an error", header(0x88, 0, 0), Op::DeleteFile},
        {"failure with payload", [&] { Bytes b = header(0x84, 0, 5); Put32(b, 3); return b; }(), Op::CreateFile},
        {"handle 0", zeroHandle, Op::CreateFile},
        {"attributes that mean failure", invalidAttributes, Op::GetFileAttributes},
        {"more written than a chunk", bigWritten, Op::WriteFile},
        {"process handles 0", zeroProcess, Op::CreateProcess},
        {"found entry without a name", emptyName, Op::FindFirstFile},
    };
    for (const auto& c : cases) EXPECT_FALSE(DecodeReply(c.body, c.expected)) << c.what;
}

TEST(RapiProtocol, EncodersRefuseFieldsOutOfBounds) {
    // The frame starts non-empty so the check below shows that a refusing encoder clears it.
    Bytes frame{1, 2, 3};
    const Request requests[] = {
        FindFirstFileRequest{std::u16string(maxPathUnits + 1, u'a')},
        DeleteFileRequest{std::u16string(u"a\0b", 3)},
        ReadFileRequest{1, static_cast<std::uint32_t>(maxDataChunk + 1)},
        WriteFileRequest{1, Bytes(maxDataChunk + 1)},
        CreateProcessRequest{u"\\a", std::u16string(maxCommandLineUnits + 1, u'a')},
    };
    for (const auto& request : requests) {
        EXPECT_FALSE(EncodeRequest(request, frame)) << static_cast<int>(OpOf(request));
        EXPECT_TRUE(frame.empty());
    }
    const Reply replies[] = {
        Reply{Op::DeleteFile, false, 0, 0, {}, {}, {}},
        Reply{Op::CreateFile, true, 0, 0, {}, {}, {}},
        Reply{Op::ReadFile, true, 0, 0, {}, {}, Bytes(maxDataChunk + 1)},
        Reply{Op::FindFirstFile, true, 0, 1, {}, {}, {}},
        Reply{static_cast<Op>(0), true, 0, 0, {}, {}, {}},
    };
    for (const auto& reply : replies) EXPECT_FALSE(EncodeReply(reply, frame)) << static_cast<int>(reply.op);
}

TEST(RapiProtocol, FrameLengthsOutsideTheLimitsAreRefused) {
    // The header is a little-endian 32-bit body length.
    auto header = [](std::uint32_t n) {
        Bytes b;
        Put32(b, n);
        return b;
    };
    // An empty body is refused, so a frame always holds at least its op or kind byte.
    EXPECT_FALSE(BodyLength(header(0)));
    EXPECT_EQ(BodyLength(header(1)), 1u);
    EXPECT_EQ(BodyLength(header(maxBodySize)), maxBodySize);
    EXPECT_FALSE(BodyLength(header(maxBodySize + 1)));
    EXPECT_FALSE(BodyLength(header(0xFFFFFFFF)));
    // Three bytes are too few to hold the header at all.
    EXPECT_FALSE(BodyLength(Bytes{1, 0, 0}));
}

TEST(RapiProtocol, GreetingsOfAnotherProtocolOrVersionAreRefused) {
    const Bytes good = EncodeGreeting(PhoneState::Answering);
    Bytes body(good.begin() + frameHeaderSize, good.end());
    for (std::size_t i = 0; i < body.size(); ++i) {
        Bytes changed = body;
        // Flipping one bit in turn in each byte must make the greeting unacceptable. No byte of
        // the greeting may be ignored.
        changed[i] ^= 0x40;  // kind, magic, version, and a state past the last
        EXPECT_FALSE(DecodeGreeting(changed)) << "byte " << i;
    }
}

}  // namespace
}  // namespace rapi
