/*
 * Tests the file layer that maps phone paths under TAVIK_PHONE_ROOT: sharing between one writer
 * and many readers, whole-file copy and delete with their errno codes, refusal of paths outside
 * the root or with no root, and the command-line and debug-print helpers.
 */
#include "CeFile.h"
#include "CommandLine.h"
#include "DebugPrint.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace {

class CeFile : public testing::Test {
protected:
    // Each test gets a fresh phone root with a Windows folder, so "\\Windows\\..." names resolve
    // inside it.
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "Windows");
        ::setenv("TAVIK_PHONE_ROOT", dir.path().c_str(), 1);
    }
    std::string Read(const std::string& name) {
        std::ifstream in(dir.path() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    TempDir dir;
};

TEST_F(CeFile, AFileOpenForWritingIsNotSharedAndReadersShare) {
    ce::File writer = ce::File::CreateForWrite(u"\\Windows\\a.tmp");
    ASSERT_TRUE(writer.valid()) << ce::LastErrorText();
    const std::uint8_t text[] = {'a', 'b', 'c'};
    ASSERT_TRUE(writer.write(text));
    // While the writer is open, a reader is turned away with EBUSY, and so is a second writer.
    EXPECT_FALSE(ce::File::OpenForRead(u"\\Windows\\a.tmp").valid());
    EXPECT_EQ(ce::LastError(), EBUSY);
    EXPECT_FALSE(ce::File::CreateForWrite(u"\\Windows\\a.tmp").valid());
    // Reads the host file directly to show the refused CreateForWrite did not truncate it.
    EXPECT_EQ(Read("Windows/a.tmp"), "abc") << "a refused writer must not empty the file";
    ASSERT_TRUE(writer.close());

    ce::File first = ce::File::OpenForRead(u"\\Windows\\a.tmp");
    ce::File second = ce::File::OpenForRead(u"\\Windows\\a.tmp");
    EXPECT_TRUE(first.valid() && second.valid());
    EXPECT_FALSE(ce::File::CreateForWrite(u"\\Windows\\a.tmp").valid());
    EXPECT_EQ(first.size(), 3u);
    std::uint8_t buffer[8];
    std::size_t got = 0;
    // The 8-byte buffer exceeds the file, so one read returns all 3 bytes; rewind lets the same
    // handle read them again.
    ASSERT_TRUE(first.read(buffer, got));
    EXPECT_EQ(got, 3u);
    ASSERT_TRUE(first.rewind());
    ASSERT_TRUE(first.read(buffer, got));
    EXPECT_EQ(got, 3u);
}

TEST_F(CeFile, CopyReplacesTheDestinationWholeAndDeleteRemoves) {
    std::ofstream(dir.path() / "Windows" / "from") << "new text";
    // The destination starts longer than the source, so any leftover tail would show.
    std::ofstream(dir.path() / "to") << "a much longer old text";
    ASSERT_TRUE(ce::CopyFile(u"\\Windows\\from", u"\\to")) << ce::LastErrorText();
    EXPECT_EQ(Read("to"), "new text");
    EXPECT_FALSE(ce::CopyFile(u"\\Windows\\none", u"\\to"));
    EXPECT_EQ(ce::LastError(), ENOENT);
    EXPECT_EQ(Read("to"), "new text");
    EXPECT_TRUE(ce::DeleteFile(u"\\to"));
    EXPECT_FALSE(ce::DeleteFile(u"\\to"));
    EXPECT_EQ(ce::LastError(), ENOENT);
    // Only the Windows folder may remain: "to" is deleted and no temporary copy is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no copy left behind";
}

TEST_F(CeFile, PathsOutsideThePhoneOrWithoutAPhoneAreRefused) {
    EXPECT_FALSE(ce::File::CreateForWrite(u"\\..\\escape").valid());
    EXPECT_TRUE(ce::LastErrorRefusedPath());
    EXPECT_EQ(ce::LastError(), EACCES);
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape"));
    EXPECT_FALSE(ce::File::OpenForRead(u"\\Windows\\none").valid());
    // A missing file is an ordinary failure, not a refused path.
    EXPECT_FALSE(ce::LastErrorRefusedPath());
    ::unsetenv("TAVIK_PHONE_ROOT");
    // With the variable unset every path is refused, and the message names the variable.
    EXPECT_FALSE(ce::File::OpenForRead(u"\\Windows").valid());
    EXPECT_TRUE(ce::LastErrorRefusedPath());
    EXPECT_NE(ce::LastErrorText().find("TAVIK_PHONE_ROOT is not set"), std::string::npos);
}

TEST(CeCommandLine, JoinsTheArgumentsAndCutsTheModulePath) {
    const std::string longPath = "\\" + std::string(300, 'p');
    const char* argv[] = {longPath.c_str(), "\"2\" x", "caf\xC3\xA9", nullptr};
    // argv[0] is the module path and stays out; the rest are joined with single spaces, quotes
    // kept and UTF-8 turned into UTF-16.
    EXPECT_EQ(ce::CommandLine(3, argv), u"\"2\" x caf\u00E9");
    EXPECT_EQ(ce::CommandLine(1, argv), u"");
    // A 301-unit path is cut to 255 units for a 256-unit buffer.
    EXPECT_EQ(ce::ModulePath(3, argv, 256).size(), 255u);
    EXPECT_EQ(ce::ModulePath(0, argv, 256), u"");
}

TEST(CeDebugPrint, WritesLongTextsWhole) {
    const std::string text(2000, 'x');
    testing::internal::CaptureStderr();
    ce::DebugPrint("%s line %d\n", text.c_str(), 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), text + " line 7\n");
}

}  // namespace
