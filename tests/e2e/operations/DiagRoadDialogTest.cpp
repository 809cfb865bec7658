// The dialog's operations on a phone in calibration mode, reached over its
// diagnostic port: the NV library, the mode commands and the engine.
#include "DialogTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace benchory::e2e {
namespace {

using Messages = std::vector<std::string>;
namespace fs = std::filesystem;

// Each test opens the dialog on a calibration-mode emulator; most start with Contact, which runs
// one detection tick and requires the link to come up with exactly the expected messages.
class DiagRoadDialog : public DialogTest {
protected:
    void SetUp() override { Open("calibration"); }

    void Contact(const Messages& expected) {
        shell().DetectionTick();
        ASSERT_EQ(shell().comLinkUp, 1);
        ASSERT_EQ(TakeMessages(), expected);
    }

    // Reads one key of the emulator's dump, to compare with what the dialog shows.
    std::string Dump(const std::string& key) { return sim_.dump()[key]; }

    // Sends "fault <knob> <value>" and requires the emulator to accept it.
    void Fault(const std::string& knob, int value) {
        ASSERT_TRUE(sim_.command("fault " + knob + " " + std::to_string(value)).ok) << knob;
    }
};

// A word of 0 is shown as D and anything else as T: {0, 0xFFFF0000, 0, 0, 0xFFFFFFFF, 0} gives
// "DTDDTD".
TEST_F(DiagRoadDialog, FirstContactReadsStatesAndIdentity) {
    SetFlashStations({0, 0xFFFF0000, 0, 0, 0xFFFFFFFF, 0});
    Contact({"Reset FTM State ok!\t", "Read FSN ok!\t"});
    EXPECT_EQ(ShownStations(), "DTDDTD");
    EXPECT_EQ(controls().GetText(1013), Dump("bt-addr"));
    EXPECT_EQ(controls().GetText(1012), Dump("imei"));
    EXPECT_EQ(controls().GetText(1012).size(), 15u);
}

// With TAT mode refused, the BT address box is still filled from the phone while the IMEI box
// stays empty.
TEST_F(DiagRoadDialog, FirstContactWithoutTatModeStillFillsListsAndBoxes) {
    Fault("refuse-tat", 1);
    Contact({"Reset FTM State ok!\t", "Read FSN ok!\t", "TAT Mode Init is error!\t"});
    EXPECT_EQ(controls().GetText(1013), Dump("bt-addr"));
    EXPECT_EQ(controls().GetText(1012), "");
}

TEST_F(DiagRoadDialog, FirstContactWithAFailingNvLink) {
    Fault("fail-nv-link", 1);
    Contact({"Reset FTM State error!\t", "Read FSN error!\t"});
}

// Before each press the dialog's flag copy is forced to flagBefore: with 0xFFFFFFFF and only the
// fifth station To do the word becomes 0xFFFF0000, while with 0 and the third and fifth To do it
// becomes 0xFFFFFFFF.
TEST_F(DiagRoadDialog, SetWritesTheFtmFlagByTheRule) {
    Contact({"Reset FTM State ok!\t", "Read FSN ok!\t"});
    // The flag copy starts as the phone's; each case follows from the one before.
    struct Case { std::uint32_t flagBefore; const char* lists; std::uint32_t flag; };
    for (auto c : {Case{0xFFFFFFFF, "DDDDDD", 0xFFFFFFFF}, Case{0xFFFFFFFF, "DDTTDD", 0xFFFFFFFF},
                   Case{0xFFFFFFFF, "DDDDTD", 0xFFFF0000}, Case{0, "DDTDTD", 0xFFFFFFFF},
                   Case{0, "DDDDTD", 0}, Case{0, "TDDDDD", 0}}) {
        shell().records.ftmFlag = c.flagBefore;
        SelectStations(c.lists);
        shell().OnButton(1019);
        EXPECT_EQ(TakeMessages(), Messages{"Set FTM State ok!\t"}) << c.lists;
        EXPECT_EQ(FlashWord(0x81800), c.flag) << c.lists;
        // Station i's word is at 0x82000 + 136 + 4 * i; a D list stores 0 there and a T list
        // stores 0xFFFF0000.
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(FlashWord(0x82000 + 136 + 4 * i), c.lists[i] == 'D' ? 0u : 0xFFFF0000u) << c.lists;
    }
    // With the NV link failing, the same press reports an error instead of ok.
    Fault("fail-nv-link", 1);
    shell().OnButton(1019);
    EXPECT_EQ(TakeMessages(), Messages{"Set FTM State error!\t"});
}

TEST_F(DiagRoadDialog, WriteChecksIdentityInputAndStoresIt) {
    Contact({"Reset FTM State ok!\t", "Read FSN ok!\t"});
    struct Case { std::string imei, bt; Messages messages; std::string storedBt; };
    // The phone keeps the Luhn check digit of the 14 digits it is given.
    const std::string okImei = "359999999999998";
    // The rows run in order on one phone: a refused address keeps the stored one from the row
    // before, e.g. "00112233g455" leaves "0011229e8b40". A short IMEI reports its error but still
    // lets the address be written.
    const Case cases[] = {
        {"3599999999999", "a1b2c3d4e5f6", {"IMEI length is error!\t", "Write BT Addr ok!\t"}, "a1b2c3d4e5f6"},
        {okImei, "a1b2c3d4e5f", {"BT Addr length is error!\t"}, "a1b2c3d4e5f6"},
        {okImei, "000000000000", {"BT Addr is invalid!\t"}, "a1b2c3d4e5f6"},
        {okImei, "ffffffffffff", {"BT Addr is invalid!\t"}, "a1b2c3d4e5f6"},
        {okImei, "0011229e8b3f", {"BT Addr is invalid!\t"}, "a1b2c3d4e5f6"},
        {okImei, "0011229e8b40", {"Write BT Addr ok!\t"}, "0011229e8b40"},
        {okImei, "00112233g455", {"BT Addr is invalid!\t"}, "0011229e8b40"},
    };
    for (const auto& c : cases) {
        controls().SetText(1011, "SN-TAVIK-0001");
        controls().SetText(1012, c.imei);
        controls().SetText(1013, c.bt);
        shell().OnButton(1001);
        EXPECT_EQ(TakeMessages(), c.messages) << c.imei << " " << c.bt;
        EXPECT_EQ(Dump("bt-addr"), c.storedBt) << c.bt;
        EXPECT_EQ(Dump("fsn"), "SN-TAVIK-0001");
    }
    EXPECT_EQ(Dump("imei"), okImei);
    // 156 is 136 + 4 * 5, the sixth station word in the layout checked above.
    EXPECT_EQ(FlashWord(0x82000 + 156), 0u);  // "Write IMEI" marked Done
    // The 15th digit is the phone's own: a text differing only there changes nothing.
    controls().SetText(1012, okImei.substr(0, 14) + (okImei.back() == '9' ? "0" : "9"));
    controls().SetText(1013, "0011229e8b40");
    shell().OnButton(1001);
    EXPECT_EQ(Dump("imei"), okImei);
}

TEST_F(DiagRoadDialog, BackupThenRestoreRoundTripsEachGroup) {
    Contact({"Reset FTM State ok!\t", "Read FSN ok!\t"});
    // mkdtemp rewrites templ in place and returns it.
    char templ[] = "/tmp/benchory-backup-XXXXXX";
    const fs::path folder = mkdtemp(templ);
    struct Group { int backup, restore; const char* ext; const char* crcKey; };
    for (auto g : {Group{1002, 1003, ".ime", "imei-group-crc16"}, Group{1004, 1005, ".pat", "adc-group-crc16"},
                   Group{1006, 1007, ".rad", "radio-group-crc16"}}) {
        // The group's CRC before the round trip; neither the good restore nor the damaged one may
        // change it.
        const std::string before = Dump(g.crcKey);
        op_.PickNext(folder.string());
        shell().OnButton(g.backup);
        EXPECT_TRUE(TakeMessages().empty()) << g.ext;
        fs::path file;
        // The backup file is found by its extension, because the three groups share one folder.
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == g.ext) file = e.path();
        ASSERT_FALSE(file.empty()) << g.ext;
        // The restore dialog opens where the backup went.
        op_.PickNext(file.string());
        shell().OnButton(g.restore);
        EXPECT_EQ(op_.events().back().start, folder.string());
        EXPECT_TRUE(TakeMessages().empty()) << g.ext;
        EXPECT_EQ(Dump(g.crcKey), before) << g.ext;

        // A damaged backup is refused and the phone keeps its data.
        fs::path damaged = folder / (std::string("damaged") + g.ext);
        fs::copy_file(file, damaged);
        {
            std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(-1, std::ios::end);
            f.put('\x5A');
        }
        op_.PickNext(damaged.string());
        shell().OnButton(g.restore);
        EXPECT_EQ(TakeMessages().size(), 1u) << g.ext;
        EXPECT_EQ(Dump(g.crcKey), before) << g.ext;
    }
    fs::remove_all(folder);
}

TEST_F(DiagRoadDialog, DownloadModeWritesTheFlagThenRestarts) {
    Contact({"Reset FTM State ok!\t", "Read FSN ok!\t"});
    // With the NV link failing, a confirmed press leaves the word at 0xFFFFFFFF and no restart
    // happens.
    Fault("fail-nv-link", 1);
    op_.AnswerNext(true);
    const std::string bootsBefore = sim_.status()["boot-count"];
    shell().OnButton(1037);
    EXPECT_EQ(FlashWord(0x86000), 0xFFFFFFFFu);
    EXPECT_EQ(sim_.status()["boot-count"], bootsBefore);  // no restart without the flag
    EXPECT_EQ(sim_.log().find("restart"), std::string::npos);

    ASSERT_TRUE(sim_.command("fault clear").ok);
    op_.AnswerNext(true);
    shell().OnButton(1037);
    EXPECT_EQ(FlashWord(0x86000), 0xFFFF0000u);
    bool restarted = false;
    // Polls up to 100 times, 50 ms apart (about 5 s), for a changed boot count together with
    // download mode.
    for (int i = 0; i < 100 && !restarted; ++i) {
        auto status = sim_.status();
        restarted = status["boot-count"] != bootsBefore && status["mode"] == "download";
        if (!restarted) usleep(50 * 1000);
    }
    EXPECT_TRUE(restarted);
}

TEST_F(DiagRoadDialog, WithBothRoadsUpEveryHandlerTakesTheDiagnosticRoad) {
    Contact({"Reset FTM State ok!\t", "Read FSN ok!\t"});
    // The remote link is marked up as well; Set and Reset must still give the diagnostic road's
    // messages.
    shell().rapiLinkUp = 1;
    SelectStations("DDDDDD");
    shell().OnButton(1019);
    EXPECT_EQ(TakeMessages(), Messages{"Set FTM State ok!\t"});
    shell().OnButton(1020);
    EXPECT_EQ(TakeMessages(), Messages{"Reset FTM State ok!\t"});
}

}  // namespace
}  // namespace benchory::e2e
