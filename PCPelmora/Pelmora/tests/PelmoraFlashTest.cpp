// The flash records in the test process, against a flash image in a
// temporary phone.
#include "FlashImage.h"
#include "Pelmora.h"
#include "PhoneFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using benchory::StoreLe32;

// The flag word's copy belongs to the caller between reads: a read that
// fails must not put anything into it. The store stays open for the rest of
// the process, so one test walks the states in order: never opened, opened
// and read, image gone.
TEST(PelmoraFlash, AFailedFlagWordReadKeepsTheCopy) {
    PhoneFolder folder;
    const std::filesystem::path image = folder.base() / "flash.img";
    PhoneFolder::Write(folder.base() / "stores.txt", "DSK1:\tMSFlash\tflash.img\n");
    ASSERT_TRUE(ce::FlashImage(image).create());
    std::vector<std::uint8_t> word(4);
    StoreLe32(word.data(), 0xA5A5A5A5);
    ASSERT_TRUE(ce::FlashImage(image).write(benchory::ftmFlagInfoOffset, word));
    ::setenv("TAVIK_PHONE_ROOT", folder.root().c_str(), 1);
    ::setenv("TAVIK_PHONE_STORES", (folder.base() / "stores.txt").c_str(), 1);

    pelmora::ftmFlagInfo = 0x12345678;
    EXPECT_FALSE(pelmora::FlashReadFTMFlagInfo()) << "no store is open yet";
    EXPECT_EQ(pelmora::ftmFlagInfo, 0x12345678u);

    ASSERT_TRUE(pelmora::OpenFlashStore());
    ASSERT_TRUE(pelmora::FlashReadFTMFlagInfo());
    EXPECT_EQ(pelmora::ftmFlagInfo, 0xA5A5A5A5u);

    // Now the request reaches the driver and fails there.
    pelmora::ftmFlagInfo = 0x12345678;
    std::filesystem::remove(image);
    testing::internal::CaptureStderr();
    const bool ok = pelmora::FlashReadFTMFlagInfo();
    const std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(pelmora::ftmFlagInfo, 0x12345678u);
    EXPECT_NE(reports.find("FlashReadFTMFlagInfo, flash request failed"), std::string::npos) << reports;
}

}  // namespace
