// The dialog's operations on a phone reached over the remote API only.
#include "DialogTestSupport.h"

namespace benchory::e2e {
namespace {

using Messages = std::vector<std::string>;

class RemoteRoadDialog : public DialogTest {
protected:
    void SetUp() override {
        Open("normal");
        SetFlashStations({0, 0xFFFF0000, 0xFFFFFFFF, 0, 0, 0xFFFF0000});
    }

    // The first tick finds the phone and reads its states.
    void Contact() {
        shell().DetectionTick();
        ASSERT_EQ(shell().rapiLinkUp, 1);
        ASSERT_EQ(TakeMessages(), Messages{"Read FTM state ok!\t"});
    }
};

TEST_F(RemoteRoadDialog, FirstContactShowsTheFlashStatesOnce) {
    Contact();
    EXPECT_EQ(ShownStations(), "DTTDDT");
    shell().DetectionTick();  // still there: no second read
    EXPECT_TRUE(TakeMessages().empty());
    // Nothing is left behind on either side.
    EXPECT_FALSE(std::filesystem::exists(sim_.phoneRoot() / "Program Files" / "Pelmora.exe"));
    EXPECT_FALSE(std::filesystem::exists(sim_.phoneRoot() / "Program Files" / "Pelmora.txt"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(BENCHORY_PROGRAM_DIR) / "Pelmora.txt"));
}

TEST_F(RemoteRoadDialog, SetWritesTheListsThroughPelmoraAndResetReadsThemBack) {
    Contact();
    struct Case { const char* lists; std::uint32_t ftmFlag; };
    for (auto c : {Case{"DDDDDD", 0xFFFFFFFF}, Case{"DDTTDD", 0xFFFFFFFF}, Case{"DDDDTD", 0xFFFF0000},
                   Case{"D-DDDD", 0xFFFF0000}}) {
        SelectStations(c.lists);
        shell().OnButton(1019);
        EXPECT_EQ(TakeMessages(), Messages{"Reset FTM state ok!\t"}) << c.lists;
        for (int i = 0; i < 6; ++i) {
            std::uint32_t expected = c.lists[i] == 'D' ? 0u : 0xFFFF0000u;
            EXPECT_EQ(FlashWord(0x82000 + 136 + 4 * i), expected) << c.lists << " station " << i;
        }
        EXPECT_EQ(FlashWord(0x81800), c.ftmFlag) << c.lists;
    }
    SelectStations("TTTTTT");
    shell().OnButton(1020);
    EXPECT_EQ(TakeMessages(), Messages{"Read FTM state ok!\t"});
    EXPECT_EQ(ShownStations(), "DTDDDD");
}

TEST_F(RemoteRoadDialog, AFailedCopyOfPelmoraStartsNothingAndDeletesNothing) {
    Contact();
    ASSERT_TRUE(sim_.command("fault fail-write-after 0").ok);
    const std::string logBefore = sim_.log();
    SelectStations("DDDDDD");
    shell().OnButton(1019);
    EXPECT_EQ(TakeMessages(), Messages{"Reset FTM state error!\t"});
    const std::string newLog = sim_.log().substr(logBefore.size());
    EXPECT_EQ(newLog.find("start"), std::string::npos) << newLog;
    EXPECT_EQ(newLog.find("delete"), std::string::npos) << newLog;
    EXPECT_EQ(FlashWord(0x82000 + 136), 0u);  // as it was
}

TEST_F(RemoteRoadDialog, DownloadModeAnsweredYesSetsTheFlagAndRestartsIntoDownloadMode) {
    Contact();
    const auto bootsBefore = std::stoi(sim_.status()["boot-count"]);
    op_.AnswerNext(true);
    shell().OnButton(1037);
    ASSERT_EQ(op_.events().size(), 1u);
    EXPECT_EQ(op_.events()[0].kind, ScriptedOperator::Event::Question);
    EXPECT_EQ(op_.events()[0].text, "UE will entry download mode and restart the phone.\r\nAre you sure to set?\t");
    EXPECT_EQ(FlashWord(0x86000), 0xFFFF0000u);
    // The phone goes away and comes back in download mode.
    bool restarted = false;
    for (int i = 0; i < 100 && !restarted; ++i) {
        auto status = sim_.status();
        restarted = std::stoi(status["boot-count"]) > bootsBefore && status["mode"] == "download";
        if (!restarted) usleep(50 * 1000);
    }
    EXPECT_TRUE(restarted);
    shell().DetectionTick();
    EXPECT_EQ(shell().rapiLinkUp, 0);
    EXPECT_FALSE(controls().IsEnabled(1019));
}

TEST_F(RemoteRoadDialog, DownloadModeAnsweredNoSendsNothing) {
    Contact();
    const std::string logBefore = sim_.log();
    op_.AnswerNext(false);
    shell().OnButton(1037);
    EXPECT_EQ(FlashWord(0x86000), 0xFFFFFFFFu);
    EXPECT_EQ(sim_.log(), logBefore);
}

TEST_F(RemoteRoadDialog, FactoryModeRunsWiporaWithoutAsking) {
    Contact();
    const auto bootsBefore = std::stoi(sim_.status()["boot-count"]);
    shell().OnButton(1035);
    EXPECT_TRUE(op_.events().empty());
    EXPECT_TRUE(sim_.waitForLog("Wipora.exe"));
    bool restarted = false;
    for (int i = 0; i < 100 && !restarted; ++i) {
        restarted = std::stoi(sim_.status()["boot-count"]) > bootsBefore;
        if (!restarted) usleep(50 * 1000);
    }
    EXPECT_TRUE(restarted);
    EXPECT_EQ(FlashWord(0x86000), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace benchory::e2e
