// The account file and the basic authentication check against it.
#include "Accounts.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

namespace {

using namespace benchory::dashboard;
namespace fs = std::filesystem;

std::string Basic(const std::string& userAndPassword) {
    std::string out(sodium_base64_encoded_len(userAndPassword.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(userAndPassword.data()),
                      userAndPassword.size(), sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_encoded_len counts the NUL that sodium_bin2base64 writes at the end, so one
    // byte is cut: "a:b" takes 5 bytes and leaves "YTpi".
    out.resize(out.size() - 1);
    return "Basic " + out;
}

class AccountFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartSodium());
        std::string pattern = (fs::temp_directory_path() / "benchory-accounts-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer itself, so the pattern is read back as the
        // folder's name.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        file = folder / "accounts";
    }
    void TearDown() override { fs::remove_all(folder); }

    // Owner read and write is the default, since Load refuses a file that others may change.
    void Write(const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
        std::ofstream(file) << text;
        fs::permissions(file, perms);
    }

    fs::path folder, file;
};

TEST_F(AccountFile, OnlyTheRightPasswordOfAKnownUserPasses) {
    // The password holds a colon, so its passing shows that only the first colon of the decoded
    // header ends the user name.
    const auto entry = Accounts::Entry("quality", "s3cret:with colon", nullptr);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->find("s3cret"), std::string::npos) << "never the password itself";
    // An entry is the user, a colon and an argon2id hash string.
    EXPECT_EQ(entry->rfind("quality:$argon2id$", 0), 0u) << *entry;
    Write("# the line's viewers\n" + *entry + "\n");
    std::string error;
    auto accounts = Accounts::Load(file, &error);
    ASSERT_TRUE(accounts) << error;
    struct Case {
        const char* name;
        std::string header;
        bool passes;
    };
    const Case cases[] = {
        {"right", Basic("quality:s3cret:with colon"), true},
        {"right again (remembered)", Basic("quality:s3cret:with colon"), true},
        {"wrong password", Basic("quality:s3cret"), false},
        {"unknown user", Basic("nobody:s3cret:with colon"), false},
        {"no colon", Basic("quality"), false},
        {"not base64", "Basic !!!", false},
        {"other scheme", "Bearer abc", false},
        {"empty", "", false},
    };
    // SCOPED_TRACE names the failing case, since all eight cases share one EXPECT.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accounts->Check(c.header), c.passes);
    }
}

TEST_F(AccountFile, UnusableFilesAreRefusedWithTheReason) {
    const auto entry = *Accounts::Entry("quality", "pw", nullptr);
    struct Case {
        const char* name;
        std::string text;
        fs::perms perms;
        const char* reason;
    };
    const auto mine = fs::perms::owner_read | fs::perms::owner_write;
    // Each case gives one reason that Load names in its error. For "bad name", substr(7) drops the
    // seven letters of "quality", so the line reads "a b:$argon2id$..." with a space in the name.
    const Case cases[] = {
        {"plain text password", "quality:pw\n", mine, "line 1"},
        {"empty", "# nobody\n", mine, "no account"},
        {"others may write", entry + "\n", mine | fs::perms::others_write, "others may change it"},
        {"bad name", "a b" + entry.substr(7) + "\n", mine, "line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.text, c.perms);
        std::string error;
        EXPECT_FALSE(Accounts::Load(file, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    std::string error;
    // A missing file, a user name holding a colon and an empty password are refused as well.
    EXPECT_FALSE(Accounts::Load(folder / "missing", &error));
    EXPECT_FALSE(Accounts::Entry("a:b", "pw", &error));
    EXPECT_FALSE(Accounts::Entry("quality", "", &error));
}

}  // namespace
