/*
 * Exercises NvService directly, without framing: each request is encoded, handed to answer, and
 * its reply decoded and checked against the request's sequence. The fixture seeds a fresh
 * MemoryFlash, lets tests switch TAT mode through a flag the service reads, and collects the
 * service's log lines. The tests cover where records sit on flash, the rules for writing by
 * offset, engine connections gated by TAT mode, repair of the IMEI check digit, fault knobs,
 * dropped lines, malformed requests, and the seeded layout itself.
 */
#include "NvLayout.h"
#include "NvService.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavik::sim::nv {
namespace {

using diagframe::NvRecord;
using diagframe::Opcode;
using diagframe::Reply;
using diagframe::Request;
using diagframe::Status;
using Bytes = std::vector<std::uint8_t>;

class NvServiceTest : public ::testing::Test {
protected:
    // Seeding runs before each test, so the engine groups and the BT record hold their defaults
    // while the production records stay erased.
    NvServiceTest() { EXPECT_TRUE(SeedFreshRecords(flash)); }

    // Each call bumps the sequence, so a test's first request uses 1 and the uint8_t wraps after
    // 255; the raw answer is kept in last, and an undecodable reply records a failure and returns
    // a default Reply.
    Reply Ask(Opcode op, std::uint8_t item = 0, Bytes data = {}, std::uint32_t offset = 0, std::uint32_t value = 0) {
        Request r;
        r.opcode = op;
        r.sequence = ++sequence;
        r.item = item;
        r.data = std::move(data);
        r.offset = offset;
        r.value = value;
        last = service.answer(diagframe::EncodeRequest(r));
        const auto reply = diagframe::DecodeReply(last.reply);
        EXPECT_TRUE(reply) << "undecodable reply";
        if (!reply) return {};
        // Every reply must echo the sequence of its request, and this is checked on each request
        // the helpers send.
        EXPECT_EQ(reply->sequence, r.sequence);
        return *reply;
    }
    Status StatusOf(Opcode op, std::uint8_t item = 0, Bytes data = {}, std::uint32_t offset = 0) {
        return Ask(op, item, std::move(data), offset).status;
    }
    // Reads the image directly, behind the service's back; offset plus size must stay inside the
    // image.
    Bytes Flash(std::uint32_t offset, std::size_t size) const {
        return Bytes(flash.bytes().begin() + offset, flash.bytes().begin() + offset + std::ptrdiff_t(size));
    }

    MemoryFlash flash;
    bool tat = false;
    std::vector<std::string> log;
    // The TAT callback reads the fixture's tat flag on each request, so flipping tat mid-test
    // changes the service's answers without making a new service.
    NvService service{flash, [this] { return tat; }, [this](const std::string& l) { log.push_back(l); }};
    std::uint8_t sequence = 0;
    NvAnswer last;
};

constexpr auto ftm = std::uint8_t(NvRecord::ftmFlagInfo);
constexpr auto production = std::uint8_t(NvRecord::productionParam);
constexpr auto bt = std::uint8_t(NvRecord::btAddrInfo);

TEST_F(NvServiceTest, NvRecordsAreReadAndWrittenAtTheirFlashOffsets) {
    // Reading before nvOpen is refused with noSession; the open that follows starts the session
    // the writes need.
    EXPECT_EQ(StatusOf(Opcode::nvRead, production), Status::noSession);
    ASSERT_EQ(StatusOf(Opcode::nvOpen), Status::ok);
    struct {
        std::uint8_t record;
        std::uint32_t offset;
        std::size_t size;
    } const records[] = {{ftm, 0x81800, 4}, {production, 0x82000, 160}, {bt, btAddrInfoOffset, 12}};
    for (const auto& rec : records) {
        Bytes data(rec.size);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(rec.record * 50 + i);
        EXPECT_EQ(StatusOf(Opcode::nvWrite, rec.record, data), Status::ok);
        EXPECT_EQ(Flash(rec.offset, rec.size), data);
        const Reply read = Ask(Opcode::nvRead, rec.record);
        EXPECT_EQ(read.status, Status::ok);
        EXPECT_EQ(read.data, data);
    }
    // The second close gets noSession, which shows the first one ended the session.
    EXPECT_EQ(StatusOf(Opcode::nvClose), Status::ok);
    EXPECT_EQ(StatusOf(Opcode::nvClose), Status::noSession);
}

TEST_F(NvServiceTest, OnlyTheDownloadFlagMayBeWrittenByOffset) {
    ASSERT_EQ(StatusOf(Opcode::nvOpen), Status::ok);
    const Bytes before = flash.bytes();
    const Bytes flag{0x00, 0x00, 0xFF, 0xFF};
    struct {
        std::uint32_t offset;
        Bytes data;
    } const refused[] = {{0x81800, flag}, {0x86001, flag}, {0x85FFC, Bytes(8, 0)}, {0x86000, Bytes(8, 0)},
                         {0x86000, Bytes(2, 0)}, {0x86000, {}}, {0xFFFFFFFF, flag}};
    for (const auto& r : refused) EXPECT_EQ(StatusOf(Opcode::nvWriteParam, 0, r.data, r.offset), Status::badOffset);
    EXPECT_EQ(flash.bytes(), before);
    // Only exactly four bytes at 0x86000 are accepted.
    EXPECT_EQ(StatusOf(Opcode::nvWriteParam, 0, flag, 0x86000), Status::ok);
    EXPECT_EQ(Flash(0x86000, 4), flag);
}

TEST_F(NvServiceTest, EngineServesOnlyInTatModeAndOnlyAnOpenConnection) {
    // Outside TAT mode even the open is refused; in TAT mode, a read without an open connection
    // gets noSession.
    EXPECT_EQ(StatusOf(Opcode::engineOpen), Status::notInTatMode);
    tat = true;
    EXPECT_EQ(StatusOf(Opcode::engineRead, diagframe::groupImei), Status::noSession);
    const Reply open = Ask(Opcode::engineOpen);
    ASSERT_EQ(open.status, Status::ok);
    // The open reply carries the phone's identity, which on a freshly seeded flash is the default
    // IMEI.
    EXPECT_EQ(open.identity, defaultImei);

    // The ping must echo back the value it carries.
    const Reply ping = Ask(Opcode::enginePing, 0, {}, 0, diagframe::pingToken);
    EXPECT_EQ(ping.status, Status::ok);
    EXPECT_EQ(ping.value, diagframe::pingToken);

    // For each group, the default record is read, written back reversed, and the reversed bytes
    // must land at the group's place on flash.
    for (std::uint32_t group : {diagframe::groupImei, diagframe::groupAdc, diagframe::groupRadio}) {
        const auto place = *GroupPlace(group);
        const Reply read = Ask(Opcode::engineRead, std::uint8_t(group));
        EXPECT_EQ(read.status, Status::ok);
        EXPECT_EQ(read.data, DefaultGroupRecord(group));
        Bytes changed = read.data;
        std::reverse(changed.begin(), changed.end());
        EXPECT_EQ(StatusOf(Opcode::engineWrite, std::uint8_t(group), changed), Status::ok);
        EXPECT_EQ(Flash(place.offset, place.size), changed);
    }
    tat = false;  // the phone left TAT mode: the engine stops answering
    EXPECT_EQ(StatusOf(Opcode::engineRead, diagframe::groupImei), Status::notInTatMode);
    // Leaving TAT mode did not end the connection: back in TAT mode, the first close succeeds and
    // the second finds no session.
    tat = true;
    EXPECT_EQ(StatusOf(Opcode::engineClose), Status::ok);
    EXPECT_EQ(StatusOf(Opcode::engineClose), Status::noSession);
}

// The PC packs 14 digits and leaves byte 15 as it read it; the phone gives
// the IMEI its check digit, keeping the engine data in the low nibble.
TEST_F(NvServiceTest, AnImeiWriteStoresTheCheckDigitOfItsFourteenDigits) {
    tat = true;
    ASSERT_EQ(StatusOf(Opcode::engineOpen), Status::ok);
    struct Case {
        const char* written;  // digits 1 to 15 as they arrive, hex nibbles
        std::uint8_t low;     // engine data in byte 15
        const char* stored;
    } const cases[] = {
        {"356938035643804", 0xA, "356938035643809"},  // a new IMEI behind the old check digit
        {"490154203237510", 0x3, "490154203237518"},
        {"351234567890124", 0xA, "351234567890124"},  // already valid: unchanged
        {"000000000000005", 0x0, "000000000000000"},
        {"3512345678901a4", 0xA, "3512345678901a4"},  // not decimal: no check digit to give
        {"fffffffffffffff", 0xF, ""},                  // an erased IMEI stays erased
    };
    for (const auto& c : cases) {
        Bytes record = DefaultGroupRecord(diagframe::groupImei);
        for (int k = 0; k < 8; ++k) {
            // Packs the 15 digits two to a byte into record bytes 8 to 15, high nibble first: k=0
            // turns "35" into 0x35 at byte 8, and k=7 turns the 15th digit plus "0" into byte 15,
            // so that digit takes the high nibble.
            const std::string pair = std::string(c.written + 2 * k, k < 7 ? 2 : 1) + (k < 7 ? "" : "0");
            record[std::size_t(8 + k)] = std::uint8_t(std::stoul(pair, nullptr, 16));
        }
        // The low nibble of byte 15 gets the case's engine data; in the first case byte 15 becomes
        // 0x4A.
        record[15] = std::uint8_t((record[15] & 0xF0) | c.low);
        ASSERT_EQ(StatusOf(Opcode::engineWrite, std::uint8_t(diagframe::groupImei), record), Status::ok) << c.written;
        // Only the high nibble of byte 15 may change: bytes before and after it must match what
        // was written, the low nibble keeps the engine data, and the stored IMEI must read as the
        // expected text.
        const Bytes stored = Flash(imeiGroupOffset, record.size());
        EXPECT_EQ(IdentityOf(stored), c.stored) << c.written;
        EXPECT_EQ(stored[15] & 0x0F, c.low) << c.written;
        EXPECT_TRUE(std::equal(record.begin(), record.begin() + 15, stored.begin())) << c.written;
        EXPECT_TRUE(std::equal(record.begin() + 16, record.end(), stored.begin() + 16)) << c.written;
        // A read returns the stored bytes, check digit included.
        EXPECT_EQ(Ask(Opcode::engineRead, std::uint8_t(diagframe::groupImei)).data, stored);
    }
    // Other groups are stored as they come.
    Bytes adc(diagframe::adcRecordSize, 0x35);
    ASSERT_EQ(StatusOf(Opcode::engineWrite, std::uint8_t(diagframe::groupAdc), adc), Status::ok);
    EXPECT_EQ(Flash(adcGroupOffset, adc.size()), adc);
}

TEST_F(NvServiceTest, FaultKnobsMakeTheirRequestsFail) {
    const Bytes before = flash.bytes();
    NvFaults f;
    f.failNvLink = true;
    service.setFaults(f);
    // With failNvLink set, the open is refused, so no session exists and a read gets noSession.
    EXPECT_EQ(StatusOf(Opcode::nvOpen), Status::refused);
    EXPECT_EQ(StatusOf(Opcode::nvRead, production), Status::noSession);

    f = {};
    // With failNvTransfer at 2, the second transfer after each open fails with flashError while
    // the first and third succeed; the loop shows that reopening restarts the count.
    f.failNvTransfer = 2;
    service.setFaults(f);
    for (int connection = 0; connection < 2; ++connection) {  // the count starts again with each connection
        ASSERT_EQ(StatusOf(Opcode::nvOpen), Status::ok);
        EXPECT_EQ(StatusOf(Opcode::nvRead, production), Status::ok);
        EXPECT_EQ(StatusOf(Opcode::nvRead, bt), Status::flashError);
        EXPECT_EQ(StatusOf(Opcode::nvRead, bt), Status::ok);
        EXPECT_EQ(StatusOf(Opcode::nvClose), Status::ok);
    }

    f = {};
    // readOnlyRecord refuses writes to that record with readOnly but still lets it be read; set to
    // downloadFlagRecord, it also refuses the offset write of the download flag, and neither write
    // reaches the flash.
    f.readOnlyRecord = production;
    service.setFaults(f);
    ASSERT_EQ(StatusOf(Opcode::nvOpen), Status::ok);
    EXPECT_EQ(StatusOf(Opcode::nvWrite, production, Bytes(160, 0)), Status::readOnly);
    EXPECT_EQ(StatusOf(Opcode::nvRead, production), Status::ok);
    f.readOnlyRecord = downloadFlagRecord;
    service.setFaults(f);
    EXPECT_EQ(StatusOf(Opcode::nvWriteParam, 0, Bytes{0, 0, 0xFF, 0xFF}, 0x86000), Status::readOnly);
    EXPECT_EQ(flash.bytes(), before);

    tat = true;
    f = {};
    // answerPingAfter at 3 gives the first three pings of each connection notReady and the fourth
    // ok; failEngineClose refuses the close, and both effects repeat on the next open.
    f.answerPingAfter = 3;
    f.failEngineClose = true;
    service.setFaults(f);
    for (int connection = 0; connection < 2; ++connection) {
        ASSERT_EQ(StatusOf(Opcode::engineOpen), Status::ok);
        for (int ping = 1; ping <= 3; ++ping) EXPECT_EQ(StatusOf(Opcode::enginePing), Status::notReady);
        EXPECT_EQ(StatusOf(Opcode::enginePing), Status::ok);
        EXPECT_EQ(StatusOf(Opcode::engineClose), Status::refused);
        // The refused close still ends the connection.
        EXPECT_EQ(StatusOf(Opcode::engineRead, diagframe::groupAdc), Status::noSession);
    }
}

TEST_F(NvServiceTest, ADroppedLineCutsReadsAndLosesWrites) {
    const Bytes before = flash.bytes();
    tat = true;
    ASSERT_EQ(StatusOf(Opcode::engineOpen), Status::ok);
    ASSERT_EQ(StatusOf(Opcode::nvOpen), Status::ok);
    NvFaults f;
    f.dropLine = true;
    // Both sessions are open before dropLine is set, so the answers below are cut by the dropped
    // line and not refused for want of a session.
    service.setFaults(f);

    Request read;
    read.opcode = Opcode::engineRead;
    read.item = std::uint8_t(diagframe::groupRadio);
    // The cut read's reply bytes are not checked, only the cut flag.
    EXPECT_TRUE(service.answer(diagframe::EncodeRequest(read)).cut);

    // The ADC write carries 132 bytes and the BT write 12, the sizes of those records, so the
    // writes would be well formed without the drop.
    for (Request write : {Request{Opcode::engineWrite, 1, std::uint8_t(diagframe::groupAdc), 0, 0, Bytes(132, 1)},
                          Request{Opcode::nvWrite, 2, bt, 0, 0, Bytes(12, 1)}}) {
        const NvAnswer a = service.answer(diagframe::EncodeRequest(write));
        EXPECT_TRUE(a.cut);
        EXPECT_TRUE(a.reply.empty());
    }
    // Neither cut write reached the flash.
    EXPECT_EQ(flash.bytes(), before);
}

TEST_F(NvServiceTest, MalformedRequestsGetTheirReasonBack) {
    EXPECT_EQ(StatusOf(Opcode::nvOpen), Status::ok);
    // A write whose data does not fit its record never reaches the flash.
    const Bytes before = flash.bytes();
    // A raw nvWrite naming the production record with only three data bytes where the record takes
    // 160; the reply still names nvWrite and gives badLength.
    const Bytes shortWrite{std::uint8_t(Opcode::nvWrite), 7, production, 1, 2, 3};
    auto reply = diagframe::DecodeReply(service.answer(shortWrite).reply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, std::uint8_t(Opcode::nvWrite));
    EXPECT_EQ(reply->status, Status::badLength);
    EXPECT_EQ(flash.bytes(), before);

    // A two-byte request starting with 0x42 is answered with the bad-frame reply opcode.
    reply = diagframe::DecodeReply(service.answer(Bytes{0x42, 7}).reply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, diagframe::badFrameReply);

    // answerGarbled takes only a framing error, here a bad CRC, and answers it with a badFrame
    // reply.
    reply = diagframe::DecodeReply(service.answerGarbled(diagframe::FrameError::badCrc).reply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, diagframe::badFrameReply);
    EXPECT_EQ(reply->status, Status::badFrame);
}

TEST(NvFreshFlash, SeedingFillsOnlyErasedRecords) {
    MemoryFlash flash;
    // Writing 0x11 over the IMEI group first shows that seeding leaves a record that is not erased
    // alone, while it still fills the erased ADC group and BT record with their defaults.
    ASSERT_TRUE(flash.write(imeiGroupOffset, Bytes(24, 0x11), nullptr));
    ASSERT_TRUE(SeedFreshRecords(flash));
    const auto& b = flash.bytes();
    EXPECT_EQ(Bytes(b.begin() + imeiGroupOffset, b.begin() + imeiGroupOffset + 24), Bytes(24, 0x11));
    EXPECT_EQ(Bytes(b.begin() + adcGroupOffset, b.begin() + adcGroupOffset + 132), DefaultGroupRecord(diagframe::groupAdc));
    EXPECT_EQ(Bytes(b.begin() + btAddrInfoOffset, b.begin() + btAddrInfoOffset + 12), DefaultBtAddrInfo());
    // The production records stay erased; they are the station program's.
    for (std::uint32_t offset : {0x81800u, 0x82000u, 0x86000u}) EXPECT_EQ(b[offset], 0xFF);
}

TEST(NvFreshFlash, RecordsDoNotOverlapEachOtherOrTheProductionRecords) {
    // Every record place, the production ones by their literal offsets; after sorting by offset,
    // each must end at or before the next one starts, and the last must fit in the default image
    // size.
    std::vector<RecordPlace> places = {{0x81800, 4}, {0x82000, 160}, {0x86000, 4}, *NvRecordPlace(bt)};
    for (std::uint32_t g : {diagframe::groupImei, diagframe::groupAdc, diagframe::groupRadio}) places.push_back(*GroupPlace(g));
    std::sort(places.begin(), places.end(), [](auto a, auto b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < places.size(); ++i)
        EXPECT_LE(places[i - 1].offset + places[i - 1].size, places[i].offset);
    EXPECT_LE(places.back().offset + places.back().size, ce::FlashImage::defaultSize);
    // The seeded IMEI record must give the default IMEI that engineOpen reports.
    EXPECT_EQ(IdentityOf(DefaultGroupRecord(diagframe::groupImei)), defaultImei);
}

}  // namespace
}  // namespace tavik::sim::nv
