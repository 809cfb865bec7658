/*
 * Tests the Win32 emulation in rapi::pc, which is built on POSIX files and threads. It covers
 * events, the CreateFile dispositions and their error codes, read and write access, search,
 * attributes and deletion, and code page conversion. The runtime folder tests check which folder
 * the environment variables select and which folders PrepareRuntimeDir will accept. The file tests
 * each work in their own TempDir.
 */
#include "TestRapiHost.h"
#include "rapi/RuntimeDir.h"
#include "rapi/Win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace rapi::pc {
namespace {

using rapitest::TempDir;

TEST(RapiWin32, EventsWaitTimeOutSignalAndReset) {
    // Manual reset, initially not signalled.
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manual, 30), WAIT_TIMEOUT);
    // Another thread sets the event while this one blocks in the INFINITE wait, so the wait must
    // be woken by the set.
    std::thread setter([manual] { SetEvent(manual); });
    EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0) << "a manual-reset event stays set";
    SetEvent(manual);
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT) << "one reset undoes any number of sets";

    HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "an auto-reset event releases one wait";

    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_TRUE(CloseHandle(automatic));
    // A closed handle fails with ERROR_INVALID_HANDLE, and a second close of it fails too.
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(manual));
    EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
}

TEST(RapiWin32, CreateFileFollowsTheDispositionsAndReportsWindowsErrors) {
    TempDir dir;
    const auto existing = (dir.path() / "old.txt").string();
    rapitest::WriteFile(existing, "old");
    const auto missing = (dir.path() / "new.txt").string();
    const auto missingFolder = (dir.path() / "nowhere" / "x.txt").string();
    const auto folder = dir.path().string();

    struct Case {
        std::string path;
        DWORD access;
        DWORD disposition;
        DWORD error;  // ERROR_SUCCESS: opened
    };
    const Case cases[] = {
        {existing, GENERIC_READ, OPEN_EXISTING, ERROR_SUCCESS},
        {missing, GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {missingFolder, GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {missingFolder, GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {existing, GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
        {existing, GENERIC_WRITE, CREATE_ALWAYS, ERROR_ALREADY_EXISTS},
        {existing, GENERIC_WRITE, OPEN_ALWAYS, ERROR_ALREADY_EXISTS},
        {folder, GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {existing, GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},
        {existing, GENERIC_READ, 0, ERROR_INVALID_PARAMETER},
        {"", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Start each case from a value no call sets. A case that expects ERROR_SUCCESS then proves
        // CreateFileA cleared the error rather than leaving it alone.
        SetLastError(12345);
        HANDLE h = CreateFileA(c.path.c_str(), c.access, 0, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        // ERROR_ALREADY_EXISTS comes with an open handle: CREATE_ALWAYS and OPEN_ALWAYS on an
        // existing file succeed and report it.
        const bool opens = c.error == ERROR_SUCCESS || c.error == ERROR_ALREADY_EXISTS;
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, opens) << c.path << " disposition " << c.disposition;
        EXPECT_EQ(GetLastError(), c.error) << c.path << " disposition " << c.disposition;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    // The CREATE_ALWAYS case emptied old.txt, and the OPEN_ALWAYS case after it left it empty.
    EXPECT_EQ(rapitest::ReadFile(existing), "") << "CREATE_ALWAYS truncates";
}

TEST(RapiWin32, ReadAndWriteKeepToTheAccessOfTheirHandle) {
    TempDir dir;
    const auto path = (dir.path() / "f.bin").string();
    HANDLE w = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    const std::string data = rapitest::Pattern(10000);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(w, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    EXPECT_EQ(n, data.size());
    char buffer[16];
    EXPECT_FALSE(ReadFile(w, buffer, sizeof(buffer), &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Writing with both the count pointer and the overlapped pointer null is refused.
    EXPECT_FALSE(WriteFile(w, buffer, 1, nullptr, nullptr)) << "the count pointer is required";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(w);

    HANDLE r = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string back;
    char chunk[4096];
    // ReadFile succeeds with 0 bytes at end of file. For 10000 bytes the reads return 4096, 4096,
    // 1808 and then 0.
    do {
        ASSERT_TRUE(ReadFile(r, chunk, sizeof(chunk), &n, nullptr));
        back.append(chunk, n);
    } while (n > 0);
    EXPECT_EQ(back, data);
    EXPECT_FALSE(WriteFile(r, chunk, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(r);
    EXPECT_FALSE(ReadFile(r, chunk, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(RapiWin32, LookUpAttributesAndDeletion) {
    TempDir dir;
    rapitest::WriteFile(dir.path() / "b.txt", "12345");
    rapitest::WriteFile(dir.path() / "a.txt", "1");
    const auto fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA((dir.path() / "b.txt").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(found.cFileName, "b.txt");
    EXPECT_EQ(found.nFileSizeLow, 5u);
    EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(CloseHandle(search)) << "a search ends with FindClose only";
    EXPECT_TRUE(FindClose(search));

    // The pattern matches both a.txt and b.txt. a.txt must come first even though b.txt was
    // written first.
    search = FindFirstFileA((dir.path() / "?.t*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(found.cFileName, "a.txt") << "the first match in name order";
    FindClose(search);
    // A folder's own path is found as a single entry with the directory attribute.
    search = FindFirstFileA(dir.path().c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    FindClose(search);
    EXPECT_EQ(FindFirstFileA((dir.path() / "c.txt").c_str(), &found), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A missing file gives ERROR_FILE_NOT_FOUND, while a missing folder on the way gives
    // ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(FindFirstFileA((dir.path() / "no" / "c.txt").c_str(), &found), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    EXPECT_EQ(GetFileAttributesA(dir.path().c_str()), FILE_ATTRIBUTE_DIRECTORY);
    ::chmod((dir.path() / "a.txt").c_str(), 0444);
    EXPECT_EQ(GetFileAttributesA((dir.path() / "a.txt").c_str()), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(GetFileAttributesA((dir.path() / "no" / "c.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // Deleting a folder is refused with ERROR_ACCESS_DENIED, and so is deleting a FIFO.
    EXPECT_FALSE(DeleteFileA(dir.path().c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileA(fifo.c_str())) << "only files are deleted, never devices or pipes";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::exists(fifo));
    EXPECT_TRUE(DeleteFileA((dir.path() / "b.txt").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "b.txt"));
    // Deleting again fails with ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(DeleteFileA((dir.path() / "b.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(RapiWin32, CodePageConversionsKeepWindowsRules) {
    const char* text = "\\Program Files\\Caf\xC3\xA9 \xF0\x9D\x84\x9E.txt";  // é and a non-BMP character
    WCHAR wide[MAX_PATH];
    // The four-byte sequence becomes a surrogate pair of two units.
    const int units = MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, text, -1, wide, MAX_PATH);
    ASSERT_GT(units, 0);
    EXPECT_EQ(wide[units - 1], u'\0') << "the terminator is converted and counted";
    EXPECT_EQ(std::u16string(wide), u"\\Program Files\\Caf\u00E9 \U0001D11E.txt");
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), units) << "size query";
    char back[MAX_PATH];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, MAX_PATH, nullptr, nullptr),
              static_cast<int>(std::strlen(text) + 1));
    EXPECT_STREQ(back, text);

    // Five units cannot hold the text, so the call returns 0 and sets ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    const std::string tooLong(MAX_PATH, 'a');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, tooLong.c_str(), -1, wide, MAX_PATH), 0)
        << "260 characters and the terminator do not fit in 260 units";

    // The literal is split so that b is not read as part of the hex escape. The 4 units are a,
    // U+FFFD, b and the terminator.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF" "b", -1, wide, MAX_PATH), 4);
    EXPECT_EQ(std::u16string(wide), u"a\uFFFDb") << "an invalid byte becomes U+FFFD";
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF" "b", -1, wide, MAX_PATH), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);

    // 0xD800 with no low surrogate after it cannot be converted. It becomes '?' and sets
    // usedDefault.
    const WCHAR lone[] = {u'a', 0xD800, u'b', 0};
    BOOL usedDefault = FALSE;
    ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, lone, -1, back, MAX_PATH, nullptr, &usedDefault), 0);
    EXPECT_STREQ(back, "a?b");
    EXPECT_TRUE(usedDefault);
    EXPECT_EQ(MultiByteToWideChar(1252 + 1, 0, "a", -1, wide, MAX_PATH), 0) << "unknown code page";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(RapiRuntimeDir, TheEnvironmentNamesThePhonesFolder) {
    const std::string uid = std::to_string(::getuid());
    struct Case {
        const char* simDir;
        const char* xdg;
        std::string expected;
    };
    // TAVIK_SIM_DIR wins and loses a trailing slash. An empty value counts as unset, which falls
    // back to XDG_RUNTIME_DIR/tavik-sim-<uid>, and then to /tmp/tavik-sim-<uid> when that is empty
    // or unset too.
    const Case cases[] = {
        {"/run/phone-a", "/run/user/1", "/run/phone-a"},
        {"/run/phone-a/", nullptr, "/run/phone-a"},
        {"", "/run/user/1", "/run/user/1/tavik-sim-" + uid},
        {nullptr, "", "/tmp/tavik-sim-" + uid},
        {nullptr, nullptr, "/tmp/tavik-sim-" + uid},
    };
    for (const auto& c : cases) {
        if (c.simDir) ::setenv("TAVIK_SIM_DIR", c.simDir, 1); else ::unsetenv("TAVIK_SIM_DIR");
        if (c.xdg) ::setenv("XDG_RUNTIME_DIR", c.xdg, 1); else ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(RuntimeDir(), c.expected);
        EXPECT_EQ(RapiSocketPath(), std::filesystem::path(c.expected) / "rapi.sock");
    }
    ::setenv("TAVIK_SIM_DIR", "relative/phone", 1);
    // A relative TAVIK_SIM_DIR is resolved against the current directory.
    EXPECT_EQ(RuntimeDir(), std::filesystem::current_path() / "relative/phone");
}

TEST(RapiRuntimeDir, OnlyAPrivateFolderOfThisUserIsAccepted) {
    TempDir dir;
    const auto fresh = dir.path() / "phone";
    std::string error;
    ASSERT_TRUE(PrepareRuntimeDir(fresh, &error)) << error;
    struct stat st{};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // A new folder is created with mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(PrepareRuntimeDir(fresh, &error)) << "an existing private folder is fine";

    const auto readable = dir.path() / "readable";
    std::filesystem::create_directory(readable);
    ::chmod(readable.c_str(), 0755);
    // Read and search access for group and others is accepted.
    EXPECT_TRUE(PrepareRuntimeDir(readable, &error)) << error;
    // A folder is refused as soon as group or others can write to it.
    for (const mode_t mode : {0775, 0757}) {
        ::chmod(readable.c_str(), mode);
        EXPECT_FALSE(PrepareRuntimeDir(readable, &error)) << "others could replace the socket, mode " << mode;
    }
    const auto link = dir.path() / "link";
    std::filesystem::create_directory_symlink(fresh, link);
    // A link is refused even when it leads to an acceptable folder.
    EXPECT_FALSE(PrepareRuntimeDir(link, &error)) << "a link could lead anywhere";
    rapitest::WriteFile(dir.path() / "file", "");
    // A regular file in place of the folder is refused.
    EXPECT_FALSE(PrepareRuntimeDir(dir.path() / "file", &error));
}

}  // namespace
}  // namespace rapi::pc
