/*
 * Tests the pattern matching and the deletion of files in one folder by pattern.
 */
#include "FileFind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pc {
namespace {

TEST(FileFind, WildcardMatching) {
    struct Case { const char* pattern; const char* name; bool match; };
    // The cases expect case to count, '*' to match an empty run, nothing to follow the last
    // literal, and a pattern of many stars against a long name that fails to end in a false
    // result.
    for (auto c : {Case{"DllEngineErrorTrace*.txt", "DllEngineErrorTrace.txt", true},
                   Case{"DllEngineErrorTrace*.txt", "DllEngineErrorTrace_12.txt", true},
                   Case{"DllEngineErrorTrace*.txt", "DllEngineErrorTrace1.txt.bak", false},
                   Case{"DllEngineErrorTrace*.txt", "dllengineerrortrace1.txt", false},
                   Case{"a?c", "abc", true}, Case{"a?c", "ac", false},
                   Case{"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}, Case{"*", "", true}}) {
        EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    }
}

// The files are built in a fresh temporary folder, so only those of this test can match.
TEST(FileFind, DeletesOnlyMatchingFilesOfTheFolder) {
    char templ[] = "/tmp/filefind-test-XXXXXX";
    std::string dir = mkdtemp(templ);
    for (auto name : {"DllEngineErrorTrace1.txt", "DllEngineErrorTrace2.txt", "keep.txt"})
        std::ofstream(dir + "/" + name) << "x";
    std::filesystem::create_directories(dir + "/sub");
    std::ofstream(dir + "/sub/DllEngineErrorTrace3.txt") << "x";
    std::filesystem::create_directories(dir + "/DllEngineErrorTraceDir.txt");

    // Only the two regular files at the top level count; the file in sub and the folder whose name
    // matches must both survive.
    EXPECT_EQ(DeleteFiles(dir, "DllEngineErrorTrace*.txt"), 2);
    EXPECT_TRUE(std::filesystem::exists(dir + "/keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/sub/DllEngineErrorTrace3.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/DllEngineErrorTraceDir.txt"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pc
