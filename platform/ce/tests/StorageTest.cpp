/*
 * Tests the store list parser and the storage manager built on it. The CeStoreList tests feed list
 * files straight to ReadStoreList. The CeStorage fixture writes a three-store list, creates only
 * one flash image and points TAVIK_PHONE_STORES at the list, so search, open and flash requests
 * all go through the environment.
 */
#include "Storage.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>

namespace {

void WriteText(const std::filesystem::path& file, const std::string& text) {
    // trunc makes each call replace the whole file, which the loops rely on when they reuse one
    // path.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

TEST(CeStoreList, ReadsStoresInOrderWithImagesBesideTheList) {
    TempDir dir;
    const auto list = dir.path() / "stores.txt";
    // Mixes a comment, CRLF endings, an empty line and a spaces-only line; only the two
    // TAB-separated lines become stores. The second image is absolute and holds a space, allowed
    // because only TABs separate fields.
    WriteText(list, "# the phone's stores\r\n\r\nDSK1:\tMSFlash\tflash.img\r\n  \nDSK2:\tFATFS\t/abs/other image.img\n");
    std::string error;
    const auto stores = ce::ReadStoreList(list, &error);
    ASSERT_TRUE(stores) << error;
    ASSERT_EQ(stores->size(), 2u);
    EXPECT_EQ((*stores)[0].deviceName, "DSK1:");
    EXPECT_EQ((*stores)[0].profileName, "MSFlash");
    // The relative "flash.img" is resolved beside the list file.
    EXPECT_EQ((*stores)[0].image, dir.path() / "flash.img");
    EXPECT_EQ((*stores)[1].image, "/abs/other image.img");
}

TEST(CeStoreList, AMalformedLineIsAnErrorNamingIt) {
    // Spaces are not separators, so "DSK1: MSFlash a.img" is a single field and fails the count
    // check.
    const std::pair<std::string, std::string> cases[] = {
        {"DSK1:\tMSFlash\n", "stores.txt:1: expected device name, profile name and image path"},
        {"# ok\nDSK1:\tMSFlash\ta.img\textra\n", "stores.txt:2: expected"},
        {"DSK1:\t\ta.img\n", "stores.txt:1: empty profile name"},
        {"DSK1: MSFlash a.img\n", "stores.txt:1: expected"},
        {"DSK1:\tMSFlash\ta.img\nDSK1:\tFATFS\tb.img\n", "stores.txt:2: device name DSK1: listed twice"},
        {"DSK1:\tMS\xFF\ta.img\n", "not UTF-8"},
    };
    TempDir dir;
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        WriteText(dir.path() / "stores.txt", text);
        std::string error;
        EXPECT_FALSE(ce::ReadStoreList(dir.path() / "stores.txt", &error));
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
    std::string error;
    // A folder path is refused like an unreadable file.
    EXPECT_FALSE(ce::ReadStoreList(dir.path(), &error));
    EXPECT_NE(error.find("cannot read store list"), std::string::npos) << error;
}

class CeStorage : public testing::Test {
protected:
    void SetUp() override {
        // other.img and missing.img are never created; the search ignores images and still yields
        // all three stores, while opening DSK9: fails.
        WriteText(list(), "DSK0:\tFATFS\tother.img\nDSK1:\tMSFlash\tflash.img\nDSK9:\tMSFlash\tmissing.img\n");
        ASSERT_TRUE(ce::FlashImage(dir.path() / "flash.img").create());
        ::setenv("TAVIK_PHONE_STORES", list().c_str(), 1);
    }
    std::filesystem::path list() const { return dir.path() / "stores.txt"; }
    TempDir dir;
};

TEST_F(CeStorage, SearchYieldsEveryStoreInListOrderThenCloses) {
    ce::StoreInfo info;
    ce::StoreSearch search = ce::FindFirstStore(info);
    ASSERT_TRUE(search.valid());
    std::vector<std::string> seen{info.deviceName + " " + info.profileName};
    while (ce::FindNextStore(search, info)) seen.push_back(info.deviceName + " " + info.profileName);
    EXPECT_EQ(seen, (std::vector<std::string>{"DSK0: FATFS", "DSK1: MSFlash", "DSK9: MSFlash"}));
    EXPECT_FALSE(ce::FindNextStore(search, info));
    // The first close succeeds; closing or stepping the closed handle again fails.
    EXPECT_TRUE(ce::FindCloseStore(search));
    EXPECT_FALSE(ce::FindCloseStore(search));
    EXPECT_FALSE(ce::FindNextStore(search, info));
}

TEST_F(CeStorage, NoStoreOrNoListGivesNoSearch) {
    // A list holding only a comment parses to no stores, which FindFirstStore reports as "holds no
    // store"; the invalid handle cannot be closed.
    WriteText(list(), "# none\n");
    ce::StoreInfo info;
    std::string error;
    ce::StoreSearch search = ce::FindFirstStore(info, &error);
    EXPECT_FALSE(search.valid());
    EXPECT_NE(error.find("holds no store"), std::string::npos) << error;
    EXPECT_FALSE(ce::FindCloseStore(search));
    ::unsetenv("TAVIK_PHONE_STORES");
    EXPECT_FALSE(ce::FindFirstStore(info, &error).valid());
    EXPECT_NE(error.find("TAVIK_PHONE_STORES is not set"), std::string::npos) << error;
    // OpenStore also needs the variable and fails without it.
    EXPECT_FALSE(ce::OpenStore("DSK1:", &error).valid());
}

TEST_F(CeStorage, FlashRequestsReadBackWhatWasWritten) {
    std::string error;
    ce::Store store = ce::OpenStore("DSK1:", &error);
    ASSERT_TRUE(store.valid()) << error;
    std::array<std::uint8_t, 4> offset{0x00, 0x20, 0x08, 0x00};  // 0x82000, little-endian
    std::array<std::uint8_t, 160> record{};
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = std::uint8_t(i);
    // For a write the record is the input and the offset the output; the read below swaps them.
    ASSERT_TRUE(ce::DeviceIoControl(store, ce::flashIoctlWrite, record, offset, &error)) << error;
    std::array<std::uint8_t, 160> back{};
    ASSERT_TRUE(ce::DeviceIoControl(store, ce::flashIoctlRead, offset, back, &error)) << error;
    EXPECT_EQ(back, record);
    std::array<std::uint8_t, 4> word{};
    // The output size sets the run length, so a 4-byte read returns the record's first bytes 0, 1,
    // 2, 3.
    ASSERT_TRUE(ce::DeviceIoControl(store, ce::flashIoctlRead, offset, word));
    EXPECT_EQ(word, (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
}

TEST_F(CeStorage, BadRequestsAndBadStoresFail) {
    std::string error;
    EXPECT_FALSE(ce::OpenStore("DSK9:", &error).valid());
    EXPECT_NE(error.find("missing.img of store DSK9: does not exist"), std::string::npos) << error;
    EXPECT_FALSE(ce::OpenStore("dsk1:", &error).valid());
    EXPECT_NE(error.find("no store with device name dsk1:"), std::string::npos) << error;

    // A default Store has no image, so the request fails before its code is looked at.
    ce::Store closed;
    std::array<std::uint8_t, 4> offset{};
    std::array<std::uint8_t, 4> data{};
    EXPECT_FALSE(ce::DeviceIoControl(closed, ce::flashIoctlRead, offset, data, &error));
    EXPECT_EQ(error, "the store is not open");

    ce::Store store = ce::OpenStore("DSK1:");
    ASSERT_TRUE(store.valid());
    std::array<std::uint8_t, 8> longOffset{};
    EXPECT_FALSE(ce::DeviceIoControl(store, ce::flashIoctlRead, longOffset, data, &error));
    EXPECT_NE(error.find("holds 8 bytes, not 4"), std::string::npos) << error;
    EXPECT_FALSE(ce::DeviceIoControl(store, ce::flashIoctlWrite, data, longOffset, &error));
    // A code other than the two flash codes is refused even with a valid store and buffers.
    EXPECT_FALSE(ce::DeviceIoControl(store, 0x221C18, offset, data, &error));
    EXPECT_NE(error.find("0x221C18 is not supported"), std::string::npos) << error;
    std::array<std::uint8_t, 4> end{0xFE, 0xFF, 0x0F, 0x00};  // 0xFFFFE: the run would cross the end
    // The offset buffer has the right size, so this failure comes from FlashImage's bounds check.
    EXPECT_FALSE(ce::DeviceIoControl(store, ce::flashIoctlWrite, data, end, &error));
    EXPECT_NE(error.find("outside the image"), std::string::npos) << error;
}

}  // namespace
