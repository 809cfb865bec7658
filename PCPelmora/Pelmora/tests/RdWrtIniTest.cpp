/*
 * Tests the INI routines from RdWrtIni.h against real files in a PhoneFolder. Each test writes the
 * flag file's bytes and calls WriteString, GetInt, GetString, or ReadIniFile and ReadLine with a
 * backslash phone path. It then checks the file's bytes, the return values and the messages
 * printed to stderr. The fixture points TAVIK_PHONE_ROOT at the temporary root before every test
 * and releases any held INI text after it, so tests share no state. Table-driven tests reuse one
 * file per case and label failures with SCOPED_TRACE.
 */
#include "RdWrtIni.h"

#include "PhoneFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using namespace pelmora;

// Phone-style path of the flag file; with TAVIK_PHONE_ROOT set in SetUp it names the same file as
// phone.flagFile().
constexpr const char16_t* flagPath = u"\\Program Files\\Pelmora.txt";

class PelmoraIni : public testing::Test {
protected:
    // Runs after the fixture's PhoneFolder is built, so the root it exports already exists;
    // clearing TAVIK_PHONE_CODEPAGE lets each test start with no code page chosen, since the
    // code-page case sets it only for itself.
    void SetUp() override {
        ::setenv("TAVIK_PHONE_ROOT", phone.root().c_str(), 1);
        ::unsetenv("TAVIK_PHONE_CODEPAGE");
    }
    // GetString leaves the read text held (see its test), so it is released here to keep it out of
    // the next test's IniText() checks.
    void TearDown() override { ReleaseIniText(); }

    void Flag(const std::string& bytes) { PhoneFolder::Write(phone.flagFile(), bytes); }
    std::string Flag() const { return PhoneFolder::Read(phone.flagFile()); }

    // Runs f with the debug output captured.
    template <typename F>
    std::string Reports(F f) {
        // Uses gtest's internal capture API so the debug output the INI code prints to stderr can
        // be searched for its messages.
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

    // A fresh temporary tree per test, because gtest builds a new fixture object for each test;
    // its destructor removes everything the test wrote.
    PhoneFolder phone;
};

TEST_F(PelmoraIni, WriteOnAMissingFileCreatesTheHeaderAndTheKeyLine) {
    bool ok = false;
    const std::string reports = Reports([&] { ok = WriteString(u"Pelmora", u"Calibration", u"1", flagPath); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(Flag(), "[Pelmora]\r\nCalibration=1\r\n");
    // The read step reports the failed open of the missing file, yet the write still succeeds and
    // creates it.
    EXPECT_NE(reports.find("ReadIniFile, CreateFile failed on INI file: \\Program Files\\Pelmora.txt, err 2\n"),
              std::string::npos)
        << reports;
    // The write goes through a temporary file in \Windows, which must be gone once the write is
    // done.
    EXPECT_FALSE(std::filesystem::exists(phone.root() / "Windows" / "Pelmora.txt.tmp"));
}

struct RewriteCase {
    const char* name;
    std::string before;
    const char16_t* section;
    const char16_t* key;
    std::string after;
};

TEST_F(PelmoraIni, RewriteKeepsEveryOtherLineAndEndsEachWithCrLf) {
    // Each case writes key=7 into before and expects after exactly; for example, in the
    // CalibrationX case the key is matched as a prefix, so the whole line becomes Calibration=7 in
    // the caller's spelling, and the LF-only case shows every kept line rewritten with CR LF.
    const RewriteCase cases[] = {
        {"key replaced in place, LF-only file, comments and other sections kept",
         "; made by hand\n[Other]\nCalibration=5\n[Pelmora]\n; note\nCalibration = 0\nFinal Test=1\n\n[Tail]\nx=y\n",
         u"Pelmora", u"Calibration",
         "; made by hand\r\n[Other]\r\nCalibration=5\r\n[Pelmora]\r\n; note\r\nCalibration=7\r\nFinal Test=1\r\n\r\n"
         "[Tail]\r\nx=y\r\n"},
        {"missing key added after the section's last line",
         "[Pelmora]\r\nCalibration=1\r\n[Other]\r\na=b\r\n", u"Pelmora", u"Final Test",
         "[Pelmora]\r\nCalibration=1\r\nFinal Test=7\r\n[Other]\r\na=b\r\n"},
        {"missing key added at the end of the last section", "[Pelmora]\r\nCalibration=1\r\n", u"Pelmora",
         u"Write IMEI", "[Pelmora]\r\nCalibration=1\r\nWrite IMEI=7\r\n"},
        {"missing section appended with its header", "[Other]\r\na=b\r\n", u"Pelmora", u"Calibration",
         "[Other]\r\na=b\r\n[Pelmora]\r\nCalibration=7\r\n"},
        {"only the first key line of the section replaced; a second header of it kept as it is",
         "[pelmora]\r\nCALIBRATION=0\r\nCalibration=0\r\n[Pelmora]\r\nCalibration=0\r\n", u"Pelmora", u"Calibration",
         "[pelmora]\r\nCalibration=7\r\nCalibration=0\r\n[Pelmora]\r\nCalibration=0\r\n"},
        {"key name that merely begins the line's key counts as the key", "[Pelmora]\r\nCalibrationX=0\r\n", u"Pelmora",
         u"Calibration", "[Pelmora]\r\nCalibration=7\r\n"},
        {"a key line that begins with a blank is not the key's", "[Pelmora]\r\n Calibration=0\r\n", u"Pelmora",
         u"Calibration", "[Pelmora]\r\n Calibration=0\r\nCalibration=7\r\n"},
        {"FF FE at the start dropped", "\xFF\xFE[Pelmora]\r\nCalibration=0\r\n", u"Pelmora", u"Calibration",
         "[Pelmora]\r\nCalibration=7\r\n"},
        {"a short last line without line end carried over", "[Pelmora]\r\nCalibration=0\r\nab", u"Pelmora",
         u"Calibration", "[Pelmora]\r\nCalibration=7\r\nab\r\n"},
        {"a last empty line is dropped, the short line after it carried over", "[Pelmora]\nCalibration=0\n\nb",
         u"Pelmora", u"Calibration", "[Pelmora]\r\nCalibration=7\r\nb\r\n"},
        {"an empty CR LF line at the end dropped", "[Pelmora]\r\nCalibration=0\r\n\r\n", u"Pelmora",
         u"Calibration", "[Pelmora]\r\nCalibration=7\r\n"},
        {"a one-character last line ended by LF dropped", "[Pelmora]\nCalibration=0\n;\n", u"Pelmora",
         u"Calibration", "[Pelmora]\r\nCalibration=7\r\n"},
        {"a one-character last line ended by CR and LF kept", "[Pelmora]\r\nCalibration=0\r\n;\r\n", u"Pelmora",
         u"Calibration", "[Pelmora]\r\nCalibration=7\r\n;\r\n"},
        {"a missing key added after the last line counted", "[Pelmora]\r\nCalibration=0\r\n\r\n", u"Pelmora",
         u"Final Test", "[Pelmora]\r\nCalibration=0\r\nFinal Test=7\r\n"},
        {"Windows-1252 text kept byte for byte, undefined bytes included", "; caf\xE9 \x81\x9D\r\n[Pelmora]\r\n",
         u"Pelmora", u"Calibration", "; caf\xE9 \x81\x9D\r\n[Pelmora]\r\nCalibration=7\r\n"},
        {"an empty file gets the two lines", "", u"Pelmora", u"Calibration", "[Pelmora]\r\nCalibration=7\r\n"},
    };
    // The same flag file is overwritten for each case, so no case depends on what an earlier one
    // left.
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Flag(c.before);
        bool ok = false;
        Reports([&] { ok = WriteString(c.section, c.key, u"7", flagPath); });
        EXPECT_TRUE(ok);
        EXPECT_EQ(Flag(), c.after);
        EXPECT_EQ(IniText(), nullptr) << "WriteString keeps no text";
    }
}

struct ReadCase {
    std::string file;
    const char16_t* key;
    int value;  // GetInt with default -1
};

TEST_F(PelmoraIni, GetIntFindsTheKeyByTheLineRules) {
    // Worked examples from the table: 4294967297 saturates to 2147483647 and -99999999999 to the
    // lowest int; a non-number such as done gives 0, not the default; a leading blank or ';', an
    // empty or lone-quote value, or the key in another section all give the default -1; section
    // and key match regardless of case.
    const ReadCase cases[] = {
        {"[Pelmora]\r\nCalibration=1\r\n", u"Calibration", 1},
        {"[Pelmora]\r\nCalibration = 0 \r\n", u"Calibration", 0},
        {"[Pelmora]\r\nCalibration=\"1\"\r\n", u"Calibration", 1},
        {"[Pelmora]\r\nCalibration=\"\r\n", u"Calibration", -1},
        {"[Pelmora]\r\nCalibration=\r\n", u"Calibration", -1},
        {"[Pelmora]\r\ncalibration=1\r\n", u"Calibration", 1},
        {"[PELMORA]\r\nCalibration=1\r\n", u"Calibration", 1},
        {"[Pelmora]\r\nCalibrationX=1\r\n", u"Calibration", 1},
        {"[Pelmora]\r\n Calibration=1\r\n", u"Calibration", -1},
        {"[Pelmora]\r\n;Calibration=1\r\n", u"Calibration", -1},
        {"[Pelmora]\r\nCalibration=done\r\n", u"Calibration", 0},
        {"[Pelmora]\r\nCalibration=2\r\n", u"Calibration", 2},
        {"[Pelmora]\r\nCalibration=-1\r\n", u"Calibration", -1},
        {"[Pelmora]\r\nCalibration=4294967297\r\n", u"Calibration", 2147483647},
        {"[Pelmora]\r\nCalibration=-99999999999\r\n", u"Calibration", -2147483647 - 1},
        {"[Other]\r\nCalibration=1\r\n[Pelmora]\r\nFinal Test=1\r\n", u"Calibration", -1},
        {"[Pelmora]\r\n[Other]\r\nCalibration=1\r\n", u"Calibration", -1},
        {"[Pelmora]\nFinal Test=0\nCalibration=1", u"Calibration", 1},
        {"\xFF\xFE[Pelmora]\r\nCalibration=1\r\n", u"Calibration", 1},
        {"[Pelmora]\r\nAntenna Test=1\r\n", u"Antenna", 1},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.file);
        Flag(c.file);
        int value = 0;
        Reports([&] { value = GetInt(u"Pelmora", c.key, -1, flagPath); });
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(IniText(), nullptr) << "GetInt keeps no text";
    }
}

TEST_F(PelmoraIni, GetStringCopiesAtMostCapacityLessOneAndKeepsTheText) {
    // The quotes are stripped but the spaces inside them kept; with capacity 5 only four
    // characters, "  ab", are copied so a terminator fits, and the return value counts those four.
    Flag("[Pelmora]\r\nName=\"  abcdef  \"\r\n");
    char16_t value[5];
    EXPECT_EQ(GetString(u"Pelmora", u"Name", value, 5, flagPath), 4u);
    EXPECT_EQ(std::u16string(value), u"  ab");
    // Unlike GetInt and WriteString, GetString keeps the read text held; TearDown releases it.
    EXPECT_NE(IniText(), nullptr);
}

TEST_F(PelmoraIni, ReadLineFollowsItsEndRule) {
    struct Case {
        std::string text;
        std::vector<std::size_t> positions;  // ReadLine results from position 0 on, ending in 0
    };
    const Case cases[] = {
        {"abc\r\nde", {5, 0}},       // the last piece of two characters is not counted
        {"abc\r\ndef", {5, 8, 0}},   // a last line of three characters is
        {"ab\r\ncd\r\n", {4, 7, 0}},  // the final LF is left for the end rule
        {"a\n\nb", {2, 0}},
        {"ab", {0}},
        {"", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        Flag(c.text);
        // The length ReadIniFile returns is the bound handed to every ReadLine call; LineBuffer
        // receives each line's text.
        const std::size_t length = ReadIniFile(flagPath);
        LineBuffer line{};
        std::size_t position = 0;
        std::vector<std::size_t> got;
        // Each call returns where the next line starts, 0 meaning no further line; the cap of 10
        // results stops a ReadLine that never returns 0 from looping forever.
        do {
            position = ReadLine(line, position, length);
            got.push_back(position);
        } while (position != 0 && got.size() < 10);
        EXPECT_EQ(got, c.positions);
    }
}

TEST_F(PelmoraIni, AnOverLongLineIsCutForReadingAndRefusedForRewriting) {
    // A 301-character line, longer than the 259 a line may hold: reading cuts it and goes on, but
    // rewriting would lose its text, so WriteString must refuse and leave the file as it was.
    const std::string longComment = ";" + std::string(300, 'c');
    const std::string before = "[Pelmora]\r\n" + longComment + "\r\nCalibration=1\r\n";
    Flag(before);
    int value = 0;
    std::string reports = Reports([&] { value = GetInt(u"Pelmora", u"Calibration", -1, flagPath); });
    EXPECT_EQ(value, 1) << "the lines after the long one are found where they start";
    EXPECT_NE(reports.find("line 2 of INI file \\Program Files\\Pelmora.txt is longer than 259 characters"),
              std::string::npos)
        << reports;

    bool ok = true;
    reports = Reports([&] { ok = WriteString(u"Pelmora", u"Calibration", u"0", flagPath); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(Flag(), before);
    EXPECT_NE(reports.find("the file is left unchanged"), std::string::npos) << reports;
    EXPECT_FALSE(std::filesystem::exists(phone.root() / "Windows" / "Pelmora.txt.tmp"));

    const std::string longest = ";" + std::string(258, 'c') + "\r\n";  // 259 characters fit
    Flag(longest);
    Reports([&] { ok = WriteString(u"Pelmora", u"Calibration", u"0", flagPath); });
    EXPECT_TRUE(ok);
    // The missing section is appended after the kept 259-character line, which shows that length
    // is accepted for rewriting.
    EXPECT_EQ(Flag(), longest + "[Pelmora]\r\nCalibration=0\r\n");
}

TEST_F(PelmoraIni, AComposedLineLongerThan255CharactersIsRefused) {
    Flag("[Pelmora]\r\n");
    const std::u16string key(200, u'k');
    const std::u16string value(55, u'v');  // key, "=" and value: 256 characters
    bool ok = true;
    const std::string reports = Reports([&] { ok = WriteString(u"Pelmora", key.c_str(), value.c_str(), flagPath); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(Flag(), "[Pelmora]\r\n");
    EXPECT_NE(reports.find("longer than 255 characters"), std::string::npos) << reports;
    Reports([&] { ok = WriteString(u"Pelmora", key.c_str(), value.substr(1).c_str(), flagPath); });
    EXPECT_TRUE(ok);
}

// A file that exists but cannot be read whole is never replaced by what
// could be read of it.
TEST_F(PelmoraIni, AnExistingFileThatCannotBeReadWholeIsLeftUnchanged) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* codePage;
    };
    // Three ways an existing file can fail to read whole: an embedded zero byte (hence the
    // explicit length 40, which keeps the bytes after it), UTF-16 text, and a byte the chosen code
    // page does not define.
    const Case cases[] = {
        {"a zero byte", std::string("[Pelmora]\r\nCalibration=1\r\n\0[Other]\r\na=b\r\n", 40), nullptr},
        {"UTF-16 text", std::string("\xFF\xFE[\0P\0]\0\r\0\n\0", 12), nullptr},
        {"bytes the code page does not define", "[Pelmora]\r\n; caf\xE9\r\n", "UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the code-page case sets the variable, and the end of the loop body clears it so
        // later cases run without one.
        if (c.codePage) ::setenv("TAVIK_PHONE_CODEPAGE", c.codePage, 1);
        Flag(c.bytes);
        bool ok = true;
        const std::string reports = Reports([&] { ok = WriteString(u"Pelmora", u"Calibration", u"0", flagPath); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(Flag(), c.bytes);
        EXPECT_NE(reports.find("cannot be read whole; it is left unchanged"), std::string::npos) << reports;
        ::unsetenv("TAVIK_PHONE_CODEPAGE");
    }

    // Replacing the file with a directory makes opening it fail; the directory must survive the
    // attempted write, and the report carries the open's error number.
    std::filesystem::remove(phone.flagFile());
    std::filesystem::create_directory(phone.flagFile());
    bool ok = true;
    const std::string reports = Reports([&] { ok = WriteString(u"Pelmora", u"Calibration", u"0", flagPath); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(std::filesystem::is_directory(phone.flagFile()));
    EXPECT_NE(reports.find("CreateFile failed on INI file: \\Program Files\\Pelmora.txt, err 21"), std::string::npos)
        << reports;
}

TEST_F(PelmoraIni, AMissingTemporaryFolderFailsTheWriteAndKeepsTheFile) {
    Flag("[Pelmora]\r\nCalibration=1\r\n");
    // Removing \Windows takes away the folder the temporary file is written in, so the write fails
    // before the flag file is touched.
    std::filesystem::remove_all(phone.root() / "Windows");
    bool ok = true;
    const std::string reports = Reports([&] { ok = WriteString(u"Pelmora", u"Calibration", u"0", flagPath); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(Flag(), "[Pelmora]\r\nCalibration=1\r\n");
    EXPECT_NE(reports.find("Could not open output file: \\Windows\\Pelmora.txt.tmp\n"), std::string::npos) << reports;
}

// The temporary file cannot be written whole (the file size limit stands in
// for a full flash): the flag file keeps its old text.
TEST_F(PelmoraIni, AWriteThatFailsMidwayLeavesTheFileAsItWas) {
    const std::string before = "[Pelmora]\r\n; " + std::string(200, 'x') + "\r\nCalibration=1\r\n";
    Flag(before);
    // The file size limit is set only in a child process so it cannot affect the test runner;
    // before is 230 bytes, over the 64-byte limit, so writing the temporary copy fails partway.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child ignores SIGXFSZ so an over-limit write fails instead of killing the process, and
    // inverts the exit code so 0 means WriteString returned false; _exit skips the child's exit
    // handlers.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(WriteString(u"Pelmora", u"Calibration", u"0", flagPath) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal fails here rather than passing as a refused write.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write was reported as done";
    EXPECT_EQ(Flag(), before);
    EXPECT_FALSE(std::filesystem::exists(phone.root() / "Windows" / "Pelmora.txt.tmp"));
}

TEST_F(PelmoraIni, APathLeadingOutOfThePhoneRootIsRefused) {
    // The outside folder sits beside root under base, so the PhoneFolder destructor still removes
    // it.
    const std::filesystem::path outside = phone.base() / "outside";
    std::filesystem::create_directory(outside);
    PhoneFolder::Write(outside / "Pelmora.txt", "[Pelmora]\r\nCalibration=1\r\n");
    std::filesystem::remove_all(phone.root() / "Program Files");
    // Program Files becomes a symlink to outside, so the unchanged flagPath resolves beyond the
    // root, and GetInt must return the default instead of the file's 1.
    std::filesystem::create_directory_symlink(outside, phone.root() / "Program Files");

    int value = 0;
    std::string reports = Reports([&] { value = GetInt(u"Pelmora", u"Calibration", -1, flagPath); });
    EXPECT_EQ(value, -1);
    EXPECT_NE(reports.find("leads out of the phone root"), std::string::npos) << reports;

    bool ok = true;
    // Here the path itself climbs out with \.., and the outside file must keep its bytes.
    reports = Reports([&] { ok = WriteString(u"Pelmora", u"Calibration", u"0", u"\\..\\outside\\Pelmora.txt"); });
    EXPECT_FALSE(ok);
    EXPECT_NE(reports.find("leaves the phone root"), std::string::npos) << reports;
    EXPECT_EQ(PhoneFolder::Read(outside / "Pelmora.txt"), "[Pelmora]\r\nCalibration=1\r\n");
}

}  // namespace
