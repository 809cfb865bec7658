// The client against the phone's server over a real socket, in one process;
// other clients are raw sockets or helper processes.
#include "RapiServer.h"
#include "TestProcess.h"
#include "TestRapiHost.h"
#include "rapi/Rapi.h"
#include "rapi/RapiProtocol.h"
#include "rapi/RapiSocket.h"
#include "rapi/Utf16.h"
#include "rapi/Win32.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace rapitest;
using rapi::pc::WaitForSingleObject;
using tavik::sim::RapiFaults;
using tavik::sim::RapiServer;

// Every text given here is valid UTF-8, so value() is taken directly; a bad one would throw and
// fail the test.
std::u16string W(std::string_view text) {
    return rapi::Utf8ToUtf16(text).value();
}

// Each test gets its own temporary folder. Its "root" subfolder is what the host serves as the
// phone's files, and the server listens on rapi.sock beside it.
class RapiLink : public ::testing::Test {
protected:
    // The probe file gives root a Windows\System folder for the look-up tests. The environment
    // variable is set before the server starts. ASSERT in SetUp stops the test when the server
    // cannot start.
    void SetUp() override {
        WriteFile(root / "Windows" / "System" / "System.mky", "probe");
        ::setenv("TAVIK_SIM_DIR", dir.path().c_str(), 1);
        server = std::make_unique<RapiServer>(host, dir.path() / "rapi.sock");
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
    }

    void TearDown() override {
        // The client ends first, then the server stops. CeRapiUninit only returns E_FAIL when
        // nothing is open, so tests that already ended their connection pass through here as well.
        CeRapiUninit();
        server->stop();
    }

    // Starts the connection; the outcome, or 1 when it did not come in time.
    HRESULT Connect(DWORD waitMs = 10000) {
        // Resetting init keeps the event and outcome of an earlier connection from carrying over.
        // Returning 1 on a timeout differs from S_OK, so ASSERT_EQ(Connect(), S_OK) fails then.
        init = RAPIINIT{sizeof(RAPIINIT), nullptr, 0};
        const HRESULT hr = CeRapiInitEx(&init);
        if (FAILED(hr)) return hr;
        if (WaitForSingleObject(init.heRapiInit, waitMs) != WAIT_OBJECT_0) return 1;
        return init.hrRapiInit;
    }

    // The defaults are read sharing, normal attributes, and no security attributes or template.
    HANDLE Open(std::string_view path, DWORD access, DWORD disposition, DWORD share = FILE_SHARE_READ) {
        return CeCreateFile(W(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    // A raw connection that has read its greeting.
    rapi::UniqueFd RawClient(rapi::PhoneState expected) {
        // The greeting is the first frame the server sends on a connection, and its body holds the
        // phone state. EXPECT is used instead of ASSERT because ASSERT cannot be used in a
        // function that returns a value.
        rapi::UniqueFd fd = rapi::ConnectUnix(server->socketPath());
        EXPECT_TRUE(fd);
        rapi::FrameReader reader;
        std::span<const std::uint8_t> body;
        EXPECT_EQ(reader.next(fd.get(), body, 5000), rapi::IoStatus::Ok);
        EXPECT_EQ(rapi::DecodeGreeting(body), expected);
        return fd;
    }

    // True when the server closes fd (end of file) within a few seconds.
    static bool ClosedByServer(int fd) {
        char byte;
        // Waiting first keeps recv from blocking. A recv of 0 (end of file) or an error counts as
        // closed, while a byte sent or a timeout does not.
        if (rapi::WaitReadable(fd, 10000) != rapi::IoStatus::Ok) return false;
        return ::recv(fd, &byte, 1, 0) <= 0;
    }

    // Members are built in the order they are declared, so dir must come before root and host,
    // which are made from its path.
    TempDir dir;
    std::filesystem::path root = dir.path() / "root";
    TestRapiHost host{root};
    std::unique_ptr<RapiServer> server;
    RAPIINIT init{};
};

TEST_F(RapiLink, LooksUpFilesAndFolders) {
    // Every check below depends on the connection, so a failed one ends the test.
    ASSERT_EQ(Connect(), S_OK);
    CE_FIND_DATA found{};
    HANDLE search = CeFindFirstFile(u"\\Windows\\System\\System.mky", &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(found.cFileName), u"System.mky");
    EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(found.nFileSizeLow, 5u);
    EXPECT_NE(found.ftLastWriteTime.dwHighDateTime, 0u);
    // A search handle is a different kind from a file handle: CeCloseHandle refuses it, only
    // CeFindClose ends it, and a second CeFindClose fails.
    EXPECT_FALSE(CeCloseHandle(search)) << "a search ends with CeFindClose only";
    EXPECT_EQ(CeGetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CeFindClose(search));
    EXPECT_FALSE(CeFindClose(search));
    EXPECT_EQ(CeGetLastError(), ERROR_INVALID_HANDLE);

    // Case is kept: "system" does not match the host's "System" folder.
    search = CeFindFirstFile(u"Windows/system", &found);
    EXPECT_EQ(search, INVALID_HANDLE_VALUE) << "names keep their case on the host";
    search = CeFindFirstFile(u"Windows/System", &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << "slashes and a missing leading backslash are accepted";
    EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    CeFindClose(search);

    WriteFile(root / "Windows" / "System" / "Another.MKY", "");
    // The wildcard match ignores case and the first match in name order wins, so "Another.MKY"
    // comes before "System.mky".
    search = CeFindFirstFile(u"\\Windows\\System\\*.mky", &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(found.cFileName), u"Another.MKY") << "first match in name order, any case";
    CeFindClose(search);

    EXPECT_EQ(CeGetFileAttributes(u"\\Windows"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(CeGetFileAttributes(u"\\"), FILE_ATTRIBUTE_DIRECTORY);
    // "." and ".." segments are resolved before the look-up, so this path reaches System.mky.
    EXPECT_EQ(CeGetFileAttributes(u"\\Windows\\.\\System\\..\\System\\System.mky"), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(RapiLink, CreatesWritesReadsAndDeletesFiles) {
    ASSERT_EQ(Connect(), S_OK);
    // More than one chunk each way, so that the client splits its calls.
    const std::string data = Pattern(3 * rapi::maxDataChunk + 123);
    // ".." from a first-level folder leads back to the root, so the file is created at
    // root/big.bin.
    HANDLE out = Open("\\Program Files\\..\\big.bin", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(CeWriteFile(out, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    EXPECT_EQ(n, data.size());
    // A write of zero bytes succeeds and sets the count to 0.
    EXPECT_TRUE(CeWriteFile(out, data.data(), 0, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(CeCloseHandle(out));
    EXPECT_EQ(ReadFile(root / "big.bin"), data);

    HANDLE in = Open("\\big.bin", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    // The buffer is ten bytes longer than the file, which asks for more than there is.
    std::string back(data.size() + 10, '\0');
    EXPECT_TRUE(CeReadFile(in, back.data(), static_cast<DWORD>(back.size()), &n, nullptr));
    EXPECT_EQ(n, data.size()) << "a read past the end returns what there is";
    back.resize(n);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(CeReadFile(in, back.data(), 10, &n, nullptr));
    EXPECT_EQ(n, 0u) << "at the end a read succeeds with nothing";
    EXPECT_FALSE(CeWriteFile(in, data.data(), 1, &n, nullptr));
    EXPECT_EQ(CeGetLastError(), ERROR_ACCESS_DENIED) << "the handle was opened for reading only";
    EXPECT_TRUE(CeCloseHandle(in));
    EXPECT_FALSE(CeCloseHandle(in));
    EXPECT_EQ(CeGetLastError(), ERROR_INVALID_HANDLE);

    out = Open("\\big.bin", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    // A successful CREATE_ALWAYS over an existing file still sets ERROR_ALREADY_EXISTS as the last
    // error.
    EXPECT_EQ(CeGetLastError(), ERROR_ALREADY_EXISTS) << "a replaced file says so, as in Windows";
    CeCloseHandle(out);
    // Replacing with CREATE_ALWAYS truncates the file to zero bytes.
    EXPECT_EQ(std::filesystem::file_size(root / "big.bin"), 0u);

    EXPECT_TRUE(CeDeleteFile(u"\\big.bin"));
    EXPECT_FALSE(std::filesystem::exists(root / "big.bin"));
    EXPECT_TRUE(std::filesystem::exists(root / "Windows")) << "nothing else is touched";
    const auto lines = host.logLines();
    // rfind from position 0 is a prefix test on each log line.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("rapi: CeDeleteFile \"\\big.bin\"", 0) == 0; }))
        << "every request is logged";
}

// The client reads ahead only when the handle's sharing excludes writing. With read sharing alone
// no one else can change the file through the server.
TEST_F(RapiLink, ReadsAheadOnlyWhereNoOneMayWrite) {
    ASSERT_EQ(Connect(), S_OK);
    const std::string data = Pattern(200000);
    WriteFile(root / "ahead.bin", data);
    HANDLE in = Open("\\ahead.bin", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    std::string back;
    char step[5000];
    DWORD n = 0;
    int calls = 0;
    do {
        ASSERT_TRUE(CeReadFile(in, step, sizeof(step), &n, nullptr));
        back.append(step, n);
        ++calls;
    } while (n > 0);
    EXPECT_EQ(back, data) << "odd steps across the chunk boundaries";
    const auto lines = host.logLines();
    const auto requests = std::count_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.rfind("rapi: CeReadFile", 0) == 0; });
    // 200000 bytes in steps of 5000 take 40 reads plus the final empty one, 41 calls, and calls /
    // 4 is 10. Fewer than 10 logged requests means each request fetched many steps at once.
    EXPECT_LT(requests, calls / 4) << "whole chunks were fetched";
    // The file grows after the client has seen its end, and the next read must find the new bytes
    // instead of answering from what it has.
    WriteFile(root / "ahead.bin", data + "more");  // a phone program may still add to it
    ASSERT_TRUE(CeReadFile(in, step, sizeof(step), &n, nullptr));
    EXPECT_EQ(std::string(step, n), "more") << "the end seen once is asked for again";
    CeCloseHandle(in);

    // Where others may write, every read goes to the phone.
    WriteFile(root / "shared.txt", "AAAAAAAAAABBBBBBBBBB");
    HANDLE reader = Open("\\shared.txt", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
    HANDLE writer = Open("\\shared.txt", GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    // Reader and writer each keep their own position. The writer overwrites all 20 bytes from
    // offset 0, so the reader's second read, at offset 10, sees C's.
    ASSERT_TRUE(CeReadFile(reader, step, 10, &n, nullptr));
    EXPECT_EQ(std::string(step, n), "AAAAAAAAAA");
    ASSERT_TRUE(CeWriteFile(writer, "CCCCCCCCCCCCCCCCCCCC", 20, &n, nullptr));
    ASSERT_TRUE(CeReadFile(reader, step, 10, &n, nullptr));
    EXPECT_EQ(std::string(step, n), "CCCCCCCCCC") << "no stale copy";
    CeCloseHandle(reader);
    CeCloseHandle(writer);
}

TEST_F(RapiLink, FailuresGiveTheWindowsErrorCodes) {
    ASSERT_EQ(Connect(), S_OK);
    WriteFile(root / "ro.txt", "keep");
    ::chmod((root / "ro.txt").c_str(), 0444);
    WriteFile(dir.path() / "outside" / "secret.txt", "secret");
    // Four links: out is a folder outside root, secret-link a file outside, dangling points at a
    // missing file outside, and win-link points back inside root.
    std::filesystem::create_directory_symlink(dir.path() / "outside", root / "out");
    std::filesystem::create_symlink(dir.path() / "outside" / "secret.txt", root / "secret-link");
    std::filesystem::create_symlink(dir.path() / "outside" / "nothing.txt", root / "dangling");
    std::filesystem::create_directory_symlink(root / "Windows", root / "win-link");
    CE_FIND_DATA found{};

    // Each factory returns a callable that reports success, so every case is checked the same way.
    // The path is captured by value, so it outlives the factory call.
    auto attributes = [](std::u16string path) {
        return [path] { return CeGetFileAttributes(path.c_str()) != INVALID_FILE_ATTRIBUTES; };
    };
    auto find = [&found](std::u16string path) {
        return [path, &found] {
            HANDLE h = CeFindFirstFile(path.c_str(), &found);
            if (h != INVALID_HANDLE_VALUE) CeFindClose(h);
            return h != INVALID_HANDLE_VALUE;
        };
    };
    auto open = [](std::u16string path, DWORD access, DWORD disposition) {
        return [path, access, disposition] {
            // Share mode 0 asks for the file alone. The handle is closed only on success, so a
            // failure's error is still the last one.
            HANDLE h = CeCreateFile(path.c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) CeCloseHandle(h);
            return h != INVALID_HANDLE_VALUE;
        };
    };
    auto erase = [](std::u16string path) { return [path] { return CeDeleteFile(path.c_str()) != FALSE; }; };
    auto run = [](std::u16string path) {
        return [path] {
            PROCESS_INFORMATION info{};
            return CeCreateProcess(path.c_str(), u"", nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                                   &info) != FALSE;
        };
    };
    // 260 units with no terminator do not fit MAX_PATH, which counts the terminating NUL.
    const std::u16string tooLong(MAX_PATH, u'a');
    // One backslash and a single name of 256 units: the path fits MAX_PATH, but the name is too
    // long for the host.
    const std::u16string longName = u"\\" + std::u16string(256, u'n');
    // 0xD800 is a high surrogate with no low one after it, so the text is not valid UTF-16.
    const std::u16string loneSurrogate = {u'\\', u'a', 0xD800};

    struct Case {
        const char* what;
        std::function<bool()> call;
        DWORD error;
    };
    // Every call must fail and leave CeGetLastError at its code. The closing calls inside find and
    // open run only after a success, so they never replace the error being checked.
    const Case cases[] = {
        {"attributes of a missing file", attributes(u"\\Windows\\none.txt"), ERROR_FILE_NOT_FOUND},
        {"attributes in a missing folder", attributes(u"\\None\\none.txt"), ERROR_PATH_NOT_FOUND},
        {"look-up of a missing file", find(u"\\Windows\\none.txt"), ERROR_FILE_NOT_FOUND},
        {"look-up in a missing folder", find(u"\\None\\*"), ERROR_PATH_NOT_FOUND},
        {"look-up without a match", find(u"\\Windows\\*.none"), ERROR_FILE_NOT_FOUND},
        {"open of a missing file", open(u"\\none.txt", GENERIC_READ, OPEN_EXISTING), ERROR_FILE_NOT_FOUND},
        {"create in a missing folder", open(u"\\None\\x.txt", GENERIC_WRITE, CREATE_ALWAYS), ERROR_PATH_NOT_FOUND},
        {"open of a folder", open(u"\\Windows", GENERIC_READ, OPEN_EXISTING), ERROR_ACCESS_DENIED},
        {"create over a folder", open(u"\\Windows", GENERIC_WRITE, CREATE_ALWAYS), ERROR_ACCESS_DENIED},
        {"create new over a file", open(u"\\ro.txt", GENERIC_READ, CREATE_NEW), ERROR_FILE_EXISTS},
        {"write to a read-only file", open(u"\\ro.txt", GENERIC_WRITE, OPEN_EXISTING), ERROR_ACCESS_DENIED},
        {"replace a read-only file", open(u"\\ro.txt", GENERIC_WRITE, CREATE_ALWAYS), ERROR_ACCESS_DENIED},
        {"unknown disposition", open(u"\\x.txt", GENERIC_WRITE, 0), ERROR_INVALID_PARAMETER},
        {"delete of a folder", erase(u"\\Windows"), ERROR_ACCESS_DENIED},
        {"delete of the root", erase(u"\\"), ERROR_ACCESS_DENIED},
        {"delete of a read-only file", erase(u"\\ro.txt"), ERROR_ACCESS_DENIED},
        {"delete of a missing file", erase(u"\\none.txt"), ERROR_FILE_NOT_FOUND},
        {"start of a missing program", run(u"\\Windows\\none.exe"), ERROR_FILE_NOT_FOUND},
        {"start of a folder", run(u"\\Windows"), ERROR_ACCESS_DENIED},
        // Nothing leads out of the phone's root folder.
        {"attributes above the root", attributes(u"\\..\\outside"), ERROR_ACCESS_DENIED},
        {"look-up above the root", find(u"\\Windows\\..\\..\\*"), ERROR_ACCESS_DENIED},
        {"create above the root", open(u"..\\evil.txt", GENERIC_WRITE, CREATE_ALWAYS), ERROR_ACCESS_DENIED},
        {"delete above the root", erase(u"\\..\\outside\\secret.txt"), ERROR_ACCESS_DENIED},
        {"start above the root", run(u"\\..\\outside\\secret.txt"), ERROR_ACCESS_DENIED},
        {"attributes through a link out", attributes(u"\\out\\secret.txt"), ERROR_ACCESS_DENIED},
        {"look-up of a link out", find(u"\\secret-link"), ERROR_ACCESS_DENIED},
        {"look-up through a link out", find(u"\\out\\*"), ERROR_ACCESS_DENIED},
        {"read through a link out", open(u"\\secret-link", GENERIC_READ, OPEN_EXISTING), ERROR_ACCESS_DENIED},
        {"create through a link out", open(u"\\out\\new.txt", GENERIC_WRITE, CREATE_ALWAYS), ERROR_ACCESS_DENIED},
        {"create through a dangling link", open(u"\\dangling", GENERIC_WRITE, CREATE_ALWAYS), ERROR_ACCESS_DENIED},
        // Names the phone does not allow.
        {"name with a bar", open(u"\\a|b.txt", GENERIC_WRITE, CREATE_ALWAYS), ERROR_INVALID_NAME},
        {"name with a wildcard", open(u"\\a*.txt", GENERIC_WRITE, CREATE_ALWAYS), ERROR_INVALID_NAME},
        {"name with a control character", erase(u"\\a\tb"), ERROR_INVALID_NAME},
        {"text that is not UTF-16", attributes(loneSurrogate), ERROR_INVALID_NAME},
        {"name longer than the host allows", open(longName, GENERIC_WRITE, CREATE_ALWAYS), ERROR_FILENAME_EXCED_RANGE},
        {"path of 260 characters", attributes(tooLong), ERROR_FILENAME_EXCED_RANGE},
        {"path of 260 characters to create", open(tooLong, GENERIC_WRITE, CREATE_ALWAYS), ERROR_FILENAME_EXCED_RANGE},
    };
    // Each case is checked right after its own call, so an error from one case cannot pass for the
    // next.
    for (const auto& c : cases) {
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(CeGetLastError(), c.error) << c.what;
    }
    // After the cases, nothing outside root was read into, created or changed, and the read-only
    // file still holds its bytes.
    EXPECT_EQ(ReadFile(dir.path() / "outside" / "secret.txt"), "secret");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "evil.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside" / "new.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside" / "nothing.txt"));
    EXPECT_EQ(ReadFile(root / "ro.txt"), "keep");
    // A link whose target lies inside root is followed like a folder.
    EXPECT_EQ(CeGetFileAttributes(u"\\win-link\\System\\System.mky"), FILE_ATTRIBUTE_NORMAL)
        << "a link that stays inside is followed";
    // The link itself may be deleted, and the file it pointed to outside root is kept.
    EXPECT_TRUE(CeDeleteFile(u"\\secret-link")) << "deleting a link removes the link, not its target";
    EXPECT_EQ(ReadFile(dir.path() / "outside" / "secret.txt"), "secret");
}

TEST_F(RapiLink, HandlesAreCheckedAndSharingIsKept) {
    ASSERT_EQ(Connect(), S_OK);
    WriteFile(root / "f.txt", "data");
    char buffer[8];
    DWORD n;
    struct Case {
        const char* what;
        HANDLE handle;
    };
    // 0x1234 was never issued by the client. INVALID_HANDLE_VALUE and null are never valid either.
    // All three fail with ERROR_INVALID_HANDLE for reading and for closing.
    for (const Case c : {Case{"never opened", reinterpret_cast<HANDLE>(0x1234)},
                         Case{"invalid handle value", INVALID_HANDLE_VALUE}, Case{"null", nullptr}}) {
        EXPECT_FALSE(CeReadFile(c.handle, buffer, sizeof(buffer), &n, nullptr)) << c.what;
        EXPECT_EQ(CeGetLastError(), ERROR_INVALID_HANDLE) << c.what;
        EXPECT_FALSE(CeCloseHandle(c.handle)) << c.what;
        EXPECT_EQ(CeGetLastError(), ERROR_INVALID_HANDLE) << c.what;
    }

    HANDLE reader = Open("\\f.txt", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // CeFindClose refuses a file handle, just as CeCloseHandle refuses a search.
    EXPECT_FALSE(CeFindClose(reader)) << "a file is no search";
    HANDLE second = Open("\\f.txt", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << "readers that share reading";
    CeCloseHandle(second);
    // Sharing works both ways. A newcomer's access must be allowed by the open reader's share
    // mode, and the reader's access must be allowed by the newcomer's share mode. Writing fails
    // the first test, and share mode 0 fails the second.
    EXPECT_EQ(Open("\\f.txt", GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CeGetLastError(), ERROR_SHARING_VIOLATION) << "the reader does not share writing";
    EXPECT_EQ(Open("\\f.txt", GENERIC_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CeGetLastError(), ERROR_SHARING_VIOLATION) << "the newcomer does not share the reading";
    // An open handle keeps the file from being deleted until it is closed.
    EXPECT_FALSE(CeDeleteFile(u"\\f.txt"));
    EXPECT_EQ(CeGetLastError(), ERROR_SHARING_VIOLATION) << "an open file stays";
    CeCloseHandle(reader);
    EXPECT_TRUE(CeDeleteFile(u"\\f.txt"));
}

TEST_F(RapiLink, StartsProgramsWithTheirCommandLine) {
    ASSERT_EQ(Connect(), S_OK);
    WriteFile(root / "Program Files" / "Pelmora.exe", "program");
    PROCESS_INFORMATION info{};
    // The command line holds quotes, a space inside them and a non-ASCII letter, to show it
    // arrives unchanged.
    ASSERT_TRUE(CeCreateProcess(u"\\Program Files\\Pelmora.exe", u"1 \"two words\" \u00E9", nullptr, nullptr, FALSE,
                                0, nullptr, nullptr, nullptr, &info));
    EXPECT_EQ(info.dwProcessId, 4242u);
    // Both the process handle and the thread handle must be closable.
    EXPECT_TRUE(CeCloseHandle(info.hProcess));
    EXPECT_TRUE(CeCloseHandle(info.hThread));
    // The host program path is canonical: the phone path resolved to a real host path.
    ASSERT_EQ(host.starts().size(), 1u);
    EXPECT_EQ(host.starts()[0].program, std::filesystem::canonical(root / "Program Files" / "Pelmora.exe"));
    // U+00E9 becomes the two UTF-8 bytes C3 A9.
    EXPECT_EQ(host.starts()[0].commandLine, "1 \"two words\" \xC3\xA9") << "passed through, as UTF-8";

    // The host now refuses to start programs, and the client returns the host's reason as the last
    // error. A null command line is also accepted.
    host.setStartResult(ERROR_BAD_EXE_FORMAT);
    EXPECT_FALSE(CeCreateProcess(u"\\Program Files\\Pelmora.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, nullptr, &info));
    EXPECT_EQ(CeGetLastError(), ERROR_BAD_EXE_FORMAT) << "the phone's reason comes back";
    // Creation flags other than 0 are refused before the host is asked, which is why the host's
    // start count stays 2.
    EXPECT_FALSE(CeCreateProcess(u"\\Program Files\\Pelmora.exe", u"1", nullptr, nullptr, FALSE, 4, nullptr, nullptr,
                                 nullptr, &info));
    EXPECT_EQ(CeGetLastError(), ERROR_INVALID_PARAMETER) << "creation flags are not taken";
    EXPECT_EQ(host.starts().size(), 2u);
}

TEST_F(RapiLink, FaultKnobsBreakTheirCall) {
    ASSERT_EQ(Connect(), S_OK);
    WriteFile(root / "Program Files" / "Pelmora.exe", "program");
    RapiFaults faults;
    // Each set knob breaks only its own kind of call; the other calls keep working.
    faults.refuseProgramStart = true;
    faults.refuseDeletion = true;
    // The writes are 4096 bytes each: 4096 and 8192 stay under 10000, while the third would reach
    // 12288. It fails whole, so the file ends at 8192 bytes.
    faults.failWriteAfterBytes = 10000;
    host.setFaults(faults);

    PROCESS_INFORMATION info{};
    EXPECT_FALSE(CeCreateProcess(u"\\Program Files\\Pelmora.exe", u"1", nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 nullptr, &info));
    EXPECT_EQ(CeGetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(host.starts().empty());
    EXPECT_FALSE(CeDeleteFile(u"\\Program Files\\Pelmora.exe"));
    EXPECT_EQ(CeGetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::exists(root / "Program Files" / "Pelmora.exe"));

    HANDLE out = Open("\\w.bin", GENERIC_WRITE, CREATE_ALWAYS);
    const std::string chunk = Pattern(4096);
    DWORD n;
    EXPECT_TRUE(CeWriteFile(out, chunk.data(), 4096, &n, nullptr));
    EXPECT_TRUE(CeWriteFile(out, chunk.data(), 4096, &n, nullptr));
    EXPECT_FALSE(CeWriteFile(out, chunk.data(), 4096, &n, nullptr)) << "12288 bytes would pass the 10000";
    EXPECT_EQ(CeGetLastError(), ERROR_DISK_FULL);
    CeCloseHandle(out);
    EXPECT_EQ(std::filesystem::file_size(root / "w.bin"), 8192u);

    // The connection drops after one more request. The first look-up below is still answered, and
    // the next one finds the connection gone.
    host.dropConnectionAfterRequests(1);
    EXPECT_NE(CeGetFileAttributes(u"\\w.bin"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(CeGetFileAttributes(u"\\w.bin"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(CeGetLastError(), RPC_S_SERVER_UNAVAILABLE);
    host.setFaults({});
    // Clearing the faults does not bring the connection back; only a new CeRapiInitEx would.
    EXPECT_EQ(CeGetFileAttributes(u"\\w.bin"), INVALID_FILE_ATTRIBUTES) << "a dropped connection stays gone";
    EXPECT_EQ(CeGetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

// There is no fixture and no server here, so no connection can ever be made.
TEST(RapiNoLink, EveryCallFailsWithoutAConnection) {
    TempDir dir;
    ::setenv("TAVIK_SIM_DIR", dir.path().c_str(), 1);
    CE_FIND_DATA found{};
    PROCESS_INFORMATION info{};
    char buffer[4];
    DWORD n;
    // Handle 1 was never issued. Without a connection, every call gives RPC_S_SERVER_UNAVAILABLE
    // before any handle check.
    const HANDLE someHandle = reinterpret_cast<HANDLE>(1);
    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"CeFindFirstFile", [&] { return CeFindFirstFile(u"\\Windows", &found) != INVALID_HANDLE_VALUE; }},
        {"CeFindClose", [&] { return CeFindClose(someHandle) != FALSE; }},
        {"CeGetFileAttributes", [] { return CeGetFileAttributes(u"\\Windows") != INVALID_FILE_ATTRIBUTES; }},
        {"CeCreateFile",
         [] { return CeCreateFile(u"\\a", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr) != INVALID_HANDLE_VALUE; }},
        {"CeReadFile", [&] { return CeReadFile(someHandle, buffer, 4, &n, nullptr) != FALSE; }},
        {"CeWriteFile", [&] { return CeWriteFile(someHandle, buffer, 4, &n, nullptr) != FALSE; }},
        {"CeCloseHandle", [&] { return CeCloseHandle(someHandle) != FALSE; }},
        {"CeDeleteFile", [] { return CeDeleteFile(u"\\a") != FALSE; }},
        {"CeCreateProcess",
         [&] { return CeCreateProcess(u"\\a.exe", u"", nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info) != FALSE; }},
    };
    auto checkAll = [&](const char* when) {
        for (const auto& [name, call] : calls) {
            EXPECT_FALSE(call()) << name << " " << when;
            EXPECT_EQ(CeGetLastError(), RPC_S_SERVER_UNAVAILABLE) << name << " " << when;
        }
    };
    checkAll("before CeRapiInitEx");
    // Ending with nothing started gives E_FAIL.
    EXPECT_EQ(CeRapiUninit(), E_FAIL);

    RAPIINIT init{sizeof(RAPIINIT), nullptr, 0};
    ASSERT_EQ(CeRapiInitEx(&init), S_OK);
    // CeRapiInitEx returns at once and keeps trying; its event stays unsignalled while no server
    // listens.
    EXPECT_EQ(WaitForSingleObject(init.heRapiInit, 200), WAIT_TIMEOUT) << "nobody answers";
    checkAll("while no phone answers");
    // A second CeRapiInitEx is refused while an attempt is still under way.
    EXPECT_EQ(CeRapiInitEx(&init), CERAPI_E_ALREADYINITIALIZED);
    EXPECT_EQ(CeRapiUninit(), S_OK) << "ends the attempt at once";
    // WAIT_FAILED shows that CeRapiUninit closed the event handle.
    EXPECT_EQ(WaitForSingleObject(init.heRapiInit, 0), WAIT_FAILED) << "the event went with the connection";

    RAPIINIT wrongSize{sizeof(RAPIINIT) - 1, nullptr, 0};
    // The size field must equal sizeof(RAPIINIT) exactly, and a null record is refused.
    EXPECT_EQ(CeRapiInitEx(&wrongSize), E_INVALIDARG);
    EXPECT_EQ(CeRapiInitEx(nullptr), E_INVALIDARG);
}

// There are two waits. In the first, the socket exists but the phone does not answer yet. In the
// second, there is no socket until a new server starts. In both, the client keeps trying until the
// phone answers.
TEST_F(RapiLink, ConnectionWaitsForABootingPhoneAndForALateServer) {
    host.setAnswering(false);
    init = RAPIINIT{sizeof(RAPIINIT), nullptr, 0};
    ASSERT_EQ(CeRapiInitEx(&init), S_OK);
    EXPECT_EQ(WaitForSingleObject(init.heRapiInit, 300), WAIT_TIMEOUT) << "the socket is there, the phone boots";
    host.setAnswering(true);
    ASSERT_EQ(WaitForSingleObject(init.heRapiInit, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(init.hrRapiInit, S_OK);
    EXPECT_NE(CeGetFileAttributes(u"\\Windows"), INVALID_FILE_ATTRIBUTES);
    CeRapiUninit();

    server->stop();
    init = RAPIINIT{sizeof(RAPIINIT), nullptr, 0};
    ASSERT_EQ(CeRapiInitEx(&init), S_OK);
    EXPECT_EQ(WaitForSingleObject(init.heRapiInit, 300), WAIT_TIMEOUT) << "no socket at all";
    // The new server uses the same socket path, which is the one the client keeps trying.
    server = std::make_unique<RapiServer>(host, dir.path() / "rapi.sock");
    ASSERT_TRUE(server->start());
    ASSERT_EQ(WaitForSingleObject(init.heRapiInit, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(init.hrRapiInit, S_OK);
}

// Each case loses the connection while a file is open, then checks two things. The client reports
// the loss. After a new connection, the server has released the old handle, so the file can be
// deleted.
TEST_F(RapiLink, ConnectionEndsWhenThePhoneGoesAndReopens) {
    struct Case {
        const char* what;
        std::function<void()> end;
        std::function<void()> restore;
    };
    const Case cases[] = {
        {"phone stops answering", [this] { host.setAnswering(false); }, [this] { host.setAnswering(true); }},
        {"emulator disconnects", [this] { server->disconnectClient(); }, [] {}},
        {"server stops", [this] { server->stop(); },
         [this] {
             server = std::make_unique<RapiServer>(host, dir.path() / "rapi.sock");
             ASSERT_TRUE(server->start());
         }},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Connect(), S_OK) << c.what;
        HANDLE out = Open("\\open.txt", GENERIC_WRITE, CREATE_ALWAYS);
        EXPECT_NE(out, INVALID_HANDLE_VALUE);
        c.end();
        // The pause gives the server time to notice the loss before the client's next call.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the server see it
        EXPECT_EQ(CeGetFileAttributes(u"\\Windows"), INVALID_FILE_ATTRIBUTES) << c.what;
        EXPECT_EQ(CeGetLastError(), RPC_S_SERVER_UNAVAILABLE) << c.what;
        CeRapiUninit();
        c.restore();
        ASSERT_EQ(Connect(), S_OK) << c.what << ": a new connection works";
        // The file was opened without delete sharing. The deletion succeeds only if the lost
        // connection's handle was closed.
        EXPECT_TRUE(CeDeleteFile(u"\\open.txt")) << c.what << ": nothing holds the file any more";
        CeRapiUninit();
    }
}

TEST_F(RapiLink, BrokenMessagesCloseOnlyTheirConnection) {
    // A frame is a 4-byte little-endian body length followed by the body.
    auto frame = [](std::uint32_t length, std::vector<std::uint8_t> body) {
        std::vector<std::uint8_t> f;
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        f.insert(f.end(), body.begin(), body.end());
        return f;
    };
    // After the op byte comes a 16-bit little-endian count, 0x012C, then 600 bytes of 'a', which
    // make 300 UTF-16 units.
    std::vector<std::uint8_t> longPath{static_cast<std::uint8_t>(rapi::Op::DeleteFile), 0x2C, 0x01};  // 300 units
    longPath.resize(longPath.size() + 600, 'a');
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool hangUp;  // the client vanishes after sending
    };
    const Case cases[] = {
        {"length of 4 GiB", frame(0xFFFFFFFF, {}), false},
        {"length just over the limit", frame(rapi::maxBodySize + 1, {}), false},
        {"length 0", frame(0, {}), false},
        {"unknown op", frame(3, {0x42, 0, 0}), false},
        {"path of 300 units", frame(static_cast<std::uint32_t>(longPath.size()), longPath), false},
        {"truncated message, then gone", frame(100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), true},
        {"header only, then gone", frame(10, {}), true},
    };
    WriteFile(root / "keep.txt", "keep");
    for (const auto& c : cases) {
        // Each case uses a fresh raw connection. Its Answering greeting also shows that the
        // previous connection gave up its place.
        rapi::UniqueFd raw = RawClient(rapi::PhoneState::Answering);
        ASSERT_EQ(rapi::WriteAll(raw.get(), c.bytes, 5000), rapi::IoStatus::Ok) << c.what;
        // A client that hangs up cannot see the server close, so only the other cases wait for it.
        if (c.hangUp) raw.reset();
        else EXPECT_TRUE(ClosedByServer(raw.get())) << c.what;
        raw.reset();
        // The server must close only the broken connection and keep serving new ones.
        ASSERT_EQ(Connect(), S_OK) << c.what << ": the server still serves";
        EXPECT_EQ(CeGetFileAttributes(u"\\keep.txt"), FILE_ATTRIBUTE_NORMAL) << c.what;
        CeRapiUninit();
    }
    EXPECT_EQ(ReadFile(root / "keep.txt"), "keep");
}

TEST_F(RapiLink, ASecondClientIsRefusedCleanly) {
    ASSERT_EQ(Connect(), S_OK);
    // While the first client holds the place, a raw connection gets the Busy greeting and is then
    // closed.
    rapi::UniqueFd raw = RawClient(rapi::PhoneState::Busy);
    EXPECT_TRUE(ClosedByServer(raw.get()));
    const ProcessResult other = RunProgram({RAPI_CLIENT_HELPER, "connect", "5000"});
    // ERROR_BUSY is 170, or 0xAA, so HRESULT_FROM_WIN32 gives 0x800700AA. The helper prints that
    // as its outcome.
    EXPECT_EQ(other.out, "0x800700AA\n") << "busy, as HRESULT_FROM_WIN32(ERROR_BUSY); " << other.err;
    EXPECT_NE(CeGetFileAttributes(u"\\Windows"), INVALID_FILE_ATTRIBUTES) << "the first client keeps its place";

    CeRapiUninit();
    // Once the first client ends, the helper's connection succeeds with S_OK.
    const ProcessResult next = RunProgram({RAPI_CLIENT_HELPER, "connect", "5000"});
    EXPECT_EQ(next.out, "0x00000000\n") << "the place is free again; " << next.err;
}

TEST_F(RapiLink, AClientKilledMidCopyLeavesTheServerAndTheFilesWhole) {
    const std::string source = Pattern(64 * 4096);
    WriteFile(root / "src.bin", source);
    // The helper connects on its own and copies until it is killed.
    const pid_t child = Spawn({RAPI_CLIENT_HELPER, "copy-forever", "\\src.bin", "\\dst.bin"});
    // Kill it once the copy is well under way.
    auto copiedSoFar = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(root / "dst.bin", ec);
        return ec ? 0 : size;
    };
    // This waits at most 2000 × 5 ms, or ten seconds, until the target holds three copies of the
    // source.
    for (int i = 0; i < 2000 && copiedSoFar() < 3 * source.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // WIFSIGNALED is false if the helper ended by itself, for example on a failed call, before the
    // kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper was still copying";

    ASSERT_EQ(Connect(), S_OK) << "the server still serves";
    EXPECT_EQ(ReadFile(root / "src.bin"), source) << "the file being read is untouched";
    const std::string copied = ReadFile(root / "dst.bin");
    // The source is 64 × 4096 bytes and every helper write is 4096 bytes or empty. A size that is
    // a multiple of 4096 shows that no write arrived in part.
    EXPECT_EQ(copied.size() % 4096, 0u) << "every write arrived whole or not at all";
    EXPECT_GE(copied.size(), 3 * source.size());
    // Each stretch the size of the source must equal the source. The last stretch may be shorter
    // and is compared only as far as it goes.
    for (std::size_t at = 0; at < copied.size(); at += source.size())
        ASSERT_EQ(copied.compare(at, source.size(), source, 0, std::min(source.size(), copied.size() - at)), 0)
            << "at " << at;
    // The killed client's target handle did not share deletion. The deletion succeeding shows that
    // the server closed it when the connection ended.
    EXPECT_TRUE(CeDeleteFile(u"\\dst.bin")) << "no handle of the dead client keeps the file";
    EXPECT_TRUE(CeDeleteFile(u"\\src.bin"));
}

TEST(RapiServerSocket, TheSocketIsPrivateAndGuardedAgainstMisuse) {
    TempDir dir;
    TestRapiHost host(dir.path());
    const auto path = dir.path() / "rapi.sock";
    {
        RapiServer server(host, path);
        ASSERT_TRUE(server.start());
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // Only the owner may read and write the socket.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        RapiServer second(host, path);
        std::string error;
        // A second server on the same path fails while the first still listens, and its error
        // names the reason.
        EXPECT_FALSE(second.start(&error)) << "a live server keeps its socket";
        EXPECT_NE(error.find("another server"), std::string::npos) << error;
    }
    // Leaving the scope destroys the server, and with it the socket file.
    EXPECT_FALSE(std::filesystem::exists(path)) << "stop removes the socket";

    WriteFile(path, "not a socket");
    RapiServer onFile(host, path);
    EXPECT_FALSE(onFile.start());
    // A regular file at the socket path makes start fail without deleting or changing it.
    EXPECT_EQ(ReadFile(path), "not a socket") << "a file in the way is left alone";
    // A name of 120 characters alone is longer than a Unix socket address can hold, so start
    // fails.
    RapiServer tooLong(host, dir.path() / std::string(120, 'x'));
    EXPECT_FALSE(tooLong.start());
}

}  // namespace
