/*
 * Tests the INI profile functions against files in a fresh temporary folder, one per test. Each
 * test writes the starting text byte for byte, calls GetPrivateProfileInt or
 * WritePrivateProfileString, and compares the raw bytes read back. This makes the CR LF endings,
 * the order of lines and any leftover files part of what is checked.
 */
#include "Profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <csignal>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pc {
namespace {

class ProfileTest : public ::testing::Test {
protected:
    // mkdtemp fills in the X's with a unique name, so tests never share a file.
    void SetUp() override {
        char templ[] = "/tmp/profile-test-XXXXXX";
        dir_ = mkdtemp(templ);
        path_ = dir_ + "/Pelmora.txt";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Binary mode keeps the CR LF pairs, so the comparisons see the exact bytes on disk.
    std::string Read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void Write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }

    std::string dir_, path_;
};

TEST_F(ProfileTest, FreshFileGetsSevenLinesInWriteOrder) {
    const char* keys[] = {"Calibration", "Final Test", "Board MMI", "Assembly MMI", "Antenna Test", "Write IMEI"};
    const char* values[] = {"1", "0", "0", "1", "1", "0"};
    // Each write reads back what the previous one left, so the six calls build one section in call
    // order.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(WritePrivateProfileString("Pelmora", keys[i], values[i], path_));
    EXPECT_EQ(Read(),
              "[Pelmora]\r\nCalibration=1\r\nFinal Test=0\r\nBoard MMI=0\r\n"
              "Assembly MMI=1\r\nAntenna Test=1\r\nWrite IMEI=0\r\n");
}

TEST_F(ProfileTest, ExistingKeyReplacedInPlaceOthersKept) {
    // The input uses bare LF endings, and the expected text has every line rewritten with CR LF.
    Write("; note\n[Other]\nx=1\n[Pelmora]\nCalibration=0\nFinal Test=0\n[Tail]\ny=2\n");
    // The section and key are found without regard to case, and the key line then takes the
    // spelling given in this call; the new key of the next call goes in before [Tail], at the end
    // of its own section.
    ASSERT_TRUE(WritePrivateProfileString("pelmora", "CALIBRATION", "1", path_));
    ASSERT_TRUE(WritePrivateProfileString("Pelmora", "Write IMEI", "1", path_));
    EXPECT_EQ(Read(),
              "; note\r\n[Other]\r\nx=1\r\n[Pelmora]\r\nCALIBRATION=1\r\nFinal Test=0\r\n"
              "Write IMEI=1\r\n[Tail]\r\ny=2\r\n");
}

TEST_F(ProfileTest, ReadsValuesCaseInsensitivelyAsDecimalIntegers) {
    // The lines test blanks around the name and "=", a non-numeric value (0), a sign, trailing
    // text after digits, and a key that sits only in another section, where the default -7 is
    // expected.
    Write("[PELMORA]\r\ncalibration = 1\r\nFinal Test=2\r\nBoard MMI=Done\r\nAssembly MMI=-1\r\n"
          "Antenna Test= 12abc\r\n[Other]\r\nWrite IMEI=1\r\n");
    struct Case { const char* key; long expected; };
    for (auto c : {Case{"Calibration", 1}, Case{"final test", 2}, Case{"Board MMI", 0},
                   Case{"Assembly MMI", -1}, Case{"Antenna Test", 12}, Case{"Write IMEI", -7}}) {
        EXPECT_EQ(GetPrivateProfileInt("Pelmora", c.key, -7, path_), c.expected) << c.key;
    }
}

TEST_F(ProfileTest, MissingFileGivesDefault) {
    EXPECT_EQ(GetPrivateProfileInt("Pelmora", "Calibration", -1, path_), -1);
}

TEST_F(ProfileTest, UnreadableFileIsLeftAsItWas) {
    // With permission bits 0 a non-root user cannot read the file, which is the failure this test
    // needs.
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    Write("[Pelmora]\r\nCalibration=1\r\n");
    chmod(path_.c_str(), 0);
    EXPECT_FALSE(WritePrivateProfileString("Pelmora", "Calibration", "0", path_));
    chmod(path_.c_str(), 0644);
    EXPECT_EQ(Read(), "[Pelmora]\r\nCalibration=1\r\n");
}

TEST_F(ProfileTest, UnwritableFolderFailsWithoutLosingTheFile) {
    Write("[Pelmora]\r\nCalibration=1\r\n");
    // The temporary cannot be written: a file-size limit below the new text
    // (root too is bound by it), with the limit's signal ignored.
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Eight bytes is less than the existing text, so writing the replacement text fails.
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = WritePrivateProfileString("Pelmora", "Calibration", "0", path_);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    EXPECT_EQ(Read(), "[Pelmora]\r\nCalibration=1\r\n");
    // The folder must hold only the profile itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "no temporary left behind";
}

// Links planted in the program folder, where the temporary or the file
// itself go: the write never reads or writes through them.
TEST_F(ProfileTest, PlantedLinksAreReplacedNeverFollowed) {
    const std::string victim = dir_ + "/victim";
    // The first round plants a link where the temporary goes and the second plants it at the
    // profile path; both start from a clean folder.
    for (const std::string& planted : {path_ + ".tmp", path_}) {
        SCOPED_TRACE(planted);
        std::filesystem::remove(path_);
        std::filesystem::remove(path_ + ".tmp");
        std::ofstream(victim, std::ios::binary) << "secret=1\r\n";
        std::filesystem::create_symlink(victim, planted);
        EXPECT_TRUE(WritePrivateProfileString("Pelmora", "Calibration", "1", path_));
        std::ifstream in(victim, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "secret=1\r\n") << "the link's target is untouched";
        EXPECT_FALSE(std::filesystem::is_symlink(path_));
        EXPECT_EQ(Read(), "[Pelmora]\r\nCalibration=1\r\n") << "nothing of the target is taken in";
        EXPECT_EQ(GetPrivateProfileInt("Pelmora", "Calibration", -1, path_), 1);
    }
}

}  // namespace
}  // namespace pc
