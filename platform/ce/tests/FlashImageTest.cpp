/*
 * Tests FlashImage, a fixed-size file standing for the phone's flash: create writes an erased
 * image only if none exists, read and write move runs at byte offsets and refuse any run past the
 * end, and writers in other processes must never leave a torn record.
 */
#include "FlashImage.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <sys/wait.h>
#include <vector>

namespace {

using ce::FlashImage;

TEST(CeFlashImage, CreatesAnErasedImageOnceAndKeepsAnExistingOne) {
    TempDir dir;
    FlashImage image(dir.path() / "flash.img");
    EXPECT_EQ(image.size(), 0u);
    ASSERT_TRUE(image.create());
    EXPECT_EQ(image.size(), FlashImage::defaultSize);
    std::array<std::uint8_t, 4> word{};
    ASSERT_TRUE(image.read(0x86000, word));
    // A fresh image is erased, so every byte reads 0xFF.
    EXPECT_EQ(word, (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));

    const std::array<std::uint8_t, 4> written{0x00, 0x00, 0xFF, 0xFF};
    ASSERT_TRUE(image.write(0x86000, written));
    // create on an existing image neither shrinks it to 4096 nor erases it; the earlier write
    // survives.
    ASSERT_TRUE(image.create(4096));  // exists: neither erased nor resized
    EXPECT_EQ(image.size(), FlashImage::defaultSize);
    ASSERT_TRUE(image.read(0x86000, word));
    EXPECT_EQ(word, written);
}

TEST(CeFlashImage, ReadReturnsTheBytesLastWrittenAndLeavesOthersAlone) {
    TempDir dir;
    FlashImage image(dir.path() / "flash.img");
    ASSERT_TRUE(image.create());
    std::vector<std::uint8_t> record(160);
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = std::uint8_t(i);
    ASSERT_TRUE(image.write(0x82000, record));
    std::vector<std::uint8_t> back(162);
    // Reading one byte on each side of the 160-byte record shows the write touched nothing beyond
    // its run.
    ASSERT_TRUE(image.read(0x82000 - 1, back));
    EXPECT_EQ(back.front(), 0xFF);
    EXPECT_EQ(back.back(), 0xFF);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), back.begin() + 1));
}

struct RangeCase {
    std::uint32_t offset;
    std::size_t size;
    bool fits;
};

TEST(CeFlashImage, RefusesEveryRunOutsideTheImageAndLeavesItUnchanged) {
    TempDir dir;
    FlashImage image(dir.path() / "flash.img");
    ASSERT_TRUE(image.create(4096));
    // A run fits when offset + size <= 4096, so {4096, 0} is an empty run at the end. In 32-bit
    // arithmetic 0xFFFFFFFC + 8 wraps to 4 and 0xFFFFFFFF + 4 to 3; both must still be refused.
    const RangeCase cases[] = {
        {0, 4096, true},           {4092, 4, true},           {4096, 0, true},
        {4093, 4, false},          {4096, 1, false},          {0xFFFFFFFF, 4, false},
        {0xFFFFFFFC, 8, false},    {0, 4097, false},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
        std::vector<std::uint8_t> data(c.size, 0x5A);
        std::string error;
        EXPECT_EQ(image.write(c.offset, data, &error), c.fits) << error;
        if (!c.fits) {
            EXPECT_NE(error.find("outside"), std::string::npos) << error;
        }
        // A refused run must fail to read too, and the size must stay 4096 after every case.
        EXPECT_EQ(image.read(c.offset, data, &error), c.fits) << error;
        EXPECT_EQ(image.size(), 4096u);
    }
}

TEST(CeFlashImage, FailsClearlyWhenTheImageIsMissing) {
    TempDir dir;
    FlashImage image(dir.path() / "none.img");
    std::array<std::uint8_t, 4> word{};
    std::string error;
    EXPECT_FALSE(image.read(0, word, &error));
    EXPECT_NE(error.find("none.img"), std::string::npos) << error;
    EXPECT_FALSE(image.write(0, word, &error));
    // A write to a missing image does not create it.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.img"));
}

// Other processes write whole records while this one reads them: every read
// sees one writer's record whole, and a writer killed mid-write leaves no torn
// record and no short image behind.
TEST(CeFlashImage, ConcurrentWritersNeverTearARecordEvenWhenKilled) {
    TempDir dir;
    const auto path = dir.path() / "flash.img";
    ASSERT_TRUE(FlashImage(path).create());
    constexpr std::uint32_t offset = 0x82000;
    std::vector<pid_t> writers;
    // Two children endlessly rewrite the same 160-byte record at one offset, one with 0x11 bytes
    // and one with 0x22; a child exits with 1 only if a write fails.
    for (std::uint8_t fill : {std::uint8_t(0x11), std::uint8_t(0x22)}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FlashImage image(path);
            const std::vector<std::uint8_t> record(160, fill);
            for (;;) {
                if (!image.write(offset, record)) ::_exit(1);
            }
        }
        writers.push_back(pid);
    }
    FlashImage image(path);
    std::vector<std::uint8_t> record(160);
    // A record is whole when every byte equals the first.
    auto untorn = [&] {
        for (std::uint8_t b : record) {
            if (b != record[0]) return false;
        }
        return true;
    };
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(image.read(offset, record));
        ASSERT_TRUE(untorn()) << "torn record at read " << i;
    }
    // SIGKILL can land mid-write; WIFSIGNALED shows each child died from it, not from a failed
    // write.
    for (pid_t pid : writers) ::kill(pid, SIGKILL);
    for (pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "a writer failed on its own";
    }
    EXPECT_EQ(image.size(), FlashImage::defaultSize);
    ASSERT_TRUE(image.read(offset, record));
    EXPECT_TRUE(untorn());
    EXPECT_TRUE(record[0] == 0x11 || record[0] == 0x22);
}

}  // namespace
