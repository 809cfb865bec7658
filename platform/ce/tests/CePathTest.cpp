/*
 * Checks MapCePath, which turns a phone path into a host path under a root: backslashes and
 * slashes both separate, repeated separators and "." vanish, ".." is resolved, and any path
 * leaving the root, directly or through a symlink, is refused with a message.
 */
#include "CePath.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

struct PathCase {
    std::string cePath;
    std::optional<std::string> inside;  // the mapped path below root, or refused
};

TEST(CePath, MapsCePathsBelowTheRootAndRefusesEveryWayOut) {
    TempDir dir;
    const auto root = dir.path() / "root";
    std::filesystem::create_directories(root / "Program Files");
    std::filesystem::create_directories(dir.path() / "outside");
    // "inner" stays inside the root; "away" (absolute) and "up" (relative) lead outside;
    // "dangling" points outside at a file that does not exist and is still refused.
    std::filesystem::create_directory_symlink("Program Files", root / "inner");
    std::filesystem::create_directory_symlink(dir.path() / "outside", root / "away");
    std::filesystem::create_directory_symlink("../outside", root / "up");
    std::filesystem::create_symlink(dir.path() / "outside" / "none.txt", root / "dangling");

    // "\\" and "" map to the root itself, where lexically_relative yields ".", hence the empty
    // expectation is compared as "." below. "C:" is just a folder name under the root. The last
    // string is built with length 11 so its embedded NUL survives.
    const PathCase cases[] = {
        {"\\Program Files\\Pelmora.txt", "Program Files/Pelmora.txt"},
        {"Program Files/Pelmora.txt", "Program Files/Pelmora.txt"},
        {"\\\\Windows\\\\.\\System\\", "Windows/System"},
        {"\\Windows\\..\\Program Files\\x", "Program Files/x"},
        {"\\", ""},
        {"", ""},
        {"C:\\x", "C:/x"},
        {"\\inner\\Pelmora.txt", "inner/Pelmora.txt"},
        {"\\..\\outside\\x", std::nullopt},
        {"\\Windows\\..\\..\\x", std::nullopt},
        {"/../../etc/passwd", std::nullopt},
        {"\\away\\x", std::nullopt},
        {"\\up\\x", std::nullopt},
        {"\\dangling", std::nullopt},
        {std::string("\\a\0\\..\\..\\x", 11), std::nullopt},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.cePath);
        std::string error;
        const std::optional<std::filesystem::path> mapped = ce::MapCePath(root, c.cePath, &error);
        if (c.inside) {
            ASSERT_TRUE(mapped) << error;
            EXPECT_EQ(mapped->lexically_relative(root).lexically_normal(),
                      std::filesystem::path(*c.inside).lexically_normal().empty()
                          ? std::filesystem::path(".")
                          : std::filesystem::path(*c.inside).lexically_normal());
        } else {
            EXPECT_FALSE(mapped) << mapped->string();
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(CePath, RefusesAMissingRootAndBrokenUtf16) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(ce::MapCePath(dir.path() / "none", "\\x", &error));
    EXPECT_NE(error.find("not usable"), std::string::npos) << error;
    // A lone high surrogate makes the UTF-16 input invalid.
    const char16_t broken[] = {u'\\', 0xD800, u'x', 0};
    EXPECT_FALSE(ce::MapCePath(dir.path(), std::u16string_view(broken), &error));
    EXPECT_TRUE(ce::MapCePath(dir.path(), std::u16string_view(u"\\Windows\\caf\u00E9")));
}

}  // namespace
