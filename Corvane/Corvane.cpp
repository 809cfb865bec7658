#include "Corvane.h"

#include "rapi/Rapi.h"
#include "rapi/Win32.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/random.h>

namespace {

namespace pc = rapi::pc;

// The pause after every completed run and copy: the phone's program gets
// time to start before the caller goes on.
constexpr DWORD pauseMs = 500;
// What a connection attempt returns when the phone does not answer in time.
constexpr HRESULT connectTimedOut = static_cast<HRESULT>(0x800705B4);
constexpr DWORD transferSize = 4096;

void Say(const char* text) {
    std::fputs(text, stdout);
}

// Flushes what was said and pauses before returning to the caller.
void Pause() {
    std::fflush(stdout);
    pc::Sleep(pauseMs);
}

// Converts an 8-bit text into a cleared buffer of MAX_PATH units.
bool ToWide(const char* text, WCHAR (&wide)[MAX_PATH]) {
    std::memset(wide, 0, sizeof(wide));
    return text && pc::MultiByteToWideChar(pc::CP_ACP, pc::MB_PRECOMPOSED, text, -1, wide, MAX_PATH) != 0;
}

bool ToNarrow(const WCHAR* wide, char (&text)[MAX_PATH]) {
    std::memset(text, 0, sizeof(text));
    return pc::WideCharToMultiByte(pc::CP_ACP, 0, wide, -1, text, MAX_PATH, nullptr, nullptr) != 0;
}

// For the progress lines only: a path that cannot be shown is shown empty.
std::string Shown(const WCHAR* wide) {
    char text[MAX_PATH];
    return ToNarrow(wide, text) ? text : "";
}

// Copies text into a MAX_PATH buffer; false when it does not fit.
bool Fit(const char* text, char (&buffer)[MAX_PATH]) {
    if (!text || std::strlen(text) >= MAX_PATH) return false;
    std::strcpy(buffer, text);
    return true;
}

std::size_t WideLength(const WCHAR* wide) {
    std::size_t n = 0;
    while (n < MAX_PATH && wide[n] != u'\0') ++n;
    return n;
}

enum class TransferEnd { Complete, ReadFailed, WriteFailed, TooLarge };

constexpr std::uint64_t noLimit = ~std::uint64_t{0};

// Moves the file in 4096-byte steps, one "." per step, until a step reads
// nothing (that step too writes its zero bytes). A write that takes fewer
// bytes than it was given counts as failed: the rest would be lost. More
// than limit bytes in all end the transfer before they are written.
template <typename Read, typename Write>
TransferEnd Transfer(Read read, Write write, std::uint64_t limit = noLimit) {
    BYTE buffer[transferSize];
    std::uint64_t total = 0;
    for (;;) {
        DWORD got = 0;
        if (!read(buffer, transferSize, &got)) return TransferEnd::ReadFailed;
        total += got;
        if (total > limit) return TransferEnd::TooLarge;
        DWORD put = 0;
        if (!write(buffer, got, &put) || put != got) return TransferEnd::WriteFailed;
        Say(".");
        if (got == 0) return TransferEnd::Complete;
    }
}

// A name the phone reports for a file must be one plain name: anything that
// could climb out of the folder it is put in, or name none, is refused.
bool IsPlainName(std::u16string_view name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    return name.find_first_of(u"/\\") == std::u16string_view::npos;
}

bool IsPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/\\") == std::string_view::npos;
}

// Creates a new file of a name not used before beside path, never through a
// link, for the copy to be written into and then renamed over path.
HANDLE CreateTemporaryBeside(const char* path, std::string& temporary) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[8];
        if (getrandom(random, sizeof random, 0) != sizeof random) return INVALID_HANDLE_VALUE;
        temporary = std::string(path) + ".";
        for (unsigned char r : random) temporary += letters[r % (sizeof letters - 1)];
        const HANDLE file = pc::CreateFileA(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE || pc::GetLastError() != ERROR_FILE_EXISTS) return file;
    }
    return INVALID_HANDLE_VALUE;
}

std::int32_t CopyToPc(const char* phoneSource, const char* pcTarget, std::uint64_t limit);

}  // namespace

CORVANE_API std::int32_t QeRapiConnectDevice(std::uint32_t timeoutMs) {
    RAPIINIT init{sizeof(RAPIINIT), nullptr, 0};
    HRESULT result = CeRapiInitEx(&init);
    if (FAILED(result)) return result;
    const DWORD wait = pc::WaitForSingleObject(init.heRapiInit, timeoutMs);
    if (wait == WAIT_OBJECT_0) {
        result = init.hrRapiInit;
    } else if (wait == WAIT_TIMEOUT) {
        CeRapiUninit();
        return connectTimedOut;
    } else {
        result = HRESULT_FROM_WIN32(pc::GetLastError());
    }
    if (FAILED(result)) CeRapiUninit();
    return result;
}

CORVANE_API std::int32_t QeRemoteUninit() {
    CeRapiUninit();
    return 1;
}

CORVANE_API std::int32_t QeRProgramRun(const char* program, const char* arguments) {
    WCHAR wideProgram[MAX_PATH];
    WCHAR wideArguments[MAX_PATH];
    if (!ToWide(program, wideProgram) || !ToWide(arguments, wideArguments)) return 0;
    PROCESS_INFORMATION info{};
    std::int32_t result = 1;
    if (CeCreateProcess(wideProgram, wideArguments, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info)) {
        CeCloseHandle(info.hProcess);
        CeCloseHandle(info.hThread);
    } else {
        std::printf("CreateProcess failed with Errorcode = %ld\n", static_cast<long>(CeGetLastError()));
        // The program did not start: the caller must not go on as if it had.
        result = 0;
    }
    Say("Done\n");
    Pause();
    return result;
}

CORVANE_API std::int32_t QeCopyFiletoWinCE(const char* pcSource, const char* phoneTarget) {
    char source[MAX_PATH];
    if (!Fit(pcSource, source)) return 0;
    WCHAR target[MAX_PATH];
    if (!ToWide(phoneTarget, target)) return 0;

    pc::WIN32_FIND_DATAA found;
    const HANDLE search = pc::FindFirstFileA(source, &found);
    if (search == INVALID_HANDLE_VALUE) {
        Say("Source/host file does not exist\n");
        return 0;
    }
    pc::FindClose(search);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        Say("Source/host file specifies a directory\n");
        return 0;
    }

    const DWORD targetAttributes = CeGetFileAttributes(target);
    if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        const std::size_t length = WideLength(target);
        WCHAR name[MAX_PATH];
        if (length + 1 >= MAX_PATH || !ToWide(found.cFileName, name)) return 0;
        const std::size_t nameLength = WideLength(name);
        if (length + 1 + nameLength >= MAX_PATH) return 0;
        target[length] = u'\\';
        std::memcpy(target + length + 1, name, (nameLength + 1) * sizeof(WCHAR));
    }

    const HANDLE in = pc::CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        Say("Unable to open source/host file");
        return 0;
    }
    const HANDLE out =
        CeCreateFile(target, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        Say("Unable to open WinCE file");
        pc::CloseHandle(in);
        return 0;
    }
    std::printf("Copying %s to WCE:%s\n", source, Shown(target).c_str());

    const TransferEnd end = Transfer(
        [in](BYTE* buffer, DWORD size, DWORD* got) { return pc::ReadFile(in, buffer, size, got, nullptr); },
        [out](const BYTE* buffer, DWORD size, DWORD* put) { return CeWriteFile(out, buffer, size, put, nullptr); });
    if (end == TransferEnd::ReadFailed) Say("Error !!! Reading source file");
    else if (end == TransferEnd::WriteFailed) Say("Error !!! Writing WinCE file");
    else Say("\n");

    CeCloseHandle(out);
    pc::CloseHandle(in);
    // A broken copy must not pass for the file: remove what arrived of it.
    if (end != TransferEnd::Complete) CeDeleteFile(target);
    Say("Closing connection ...");
    Say("Done\n");
    Pause();
    return end == TransferEnd::Complete ? 1 : 0;
}

CORVANE_API std::int32_t QeCopyFiletoPC(const char* phoneSource, const char* pcTarget) {
    return CopyToPc(phoneSource, pcTarget, noLimit);
}

CORVANE_API std::int32_t QeCopyFiletoPCAtMost(const char* phoneSource, const char* pcTarget, std::uint32_t maxBytes) {
    return CopyToPc(phoneSource, pcTarget, maxBytes);
}

namespace {

std::int32_t CopyToPc(const char* phoneSource, const char* pcTarget, std::uint64_t limit) {
    WCHAR source[MAX_PATH];
    if (!ToWide(phoneSource, source)) return 0;
    char target[MAX_PATH];
    if (!Fit(pcTarget, target)) return 0;

    CE_FIND_DATA found;
    const HANDLE search = CeFindFirstFile(source, &found);
    if (search == INVALID_HANDLE_VALUE) {
        Say("Windows CE file does not exist\n");
        return 0;
    }
    CeFindClose(search);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        Say("Windows CE file specifies a directory\n");
        return 0;
    }
    if (!IsPlainName(std::u16string_view(found.cFileName, WideLength(found.cFileName)))) {
        Say("Windows CE file name is refused\n");
        return 0;
    }

    const DWORD targetAttributes = pc::GetFileAttributesA(target);
    if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // The file keeps its name in the folder; a file there of that name is
        // replaced. The name is the one asked for, never the phone's answer.
        const std::size_t length = std::strlen(target);
        const std::string_view asked(phoneSource);
        const std::string_view name = asked.substr(asked.find_last_of('\\') + 1);
        if (!IsPlainName(name)) return 0;
        if (length + 1 >= MAX_PATH || length + 1 + name.size() >= MAX_PATH) return 0;
        target[length] = '/';
        std::memcpy(target + length + 1, name.data(), name.size());
        target[length + 1 + name.size()] = '\0';
    } else if (targetAttributes != INVALID_FILE_ATTRIBUTES) {
        Say("File already exists.  Do you want to overwrite ? (Y/N)");
        std::fflush(stdout);
        if (std::toupper(std::getchar()) == 'N') {
            Say("File not updateded\n");
            Say("Closing connection ...");
            Say("Done\n");
            Pause();
            return 1;
        }
    }

    const HANDLE in =
        CeCreateFile(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        Say("Unable to open Windows CE file");
        return 0;
    }
    // The copy is written under a new name of its own and renamed into place
    // once whole: a link planted at the target is replaced, never followed,
    // and a broken copy never passes for the file.
    std::string temporary;
    const HANDLE out = CreateTemporaryBeside(target, temporary);
    if (out == INVALID_HANDLE_VALUE) {
        Say("Unable to open host/destination file");
        CeCloseHandle(in);
        return 0;
    }
    std::printf("Copying WCE:%s to %s\n", Shown(source).c_str(), target);

    TransferEnd end = Transfer(
        [in](BYTE* buffer, DWORD size, DWORD* got) { return CeReadFile(in, buffer, size, got, nullptr); },
        [out](const BYTE* buffer, DWORD size, DWORD* put) { return pc::WriteFile(out, buffer, size, put, nullptr); },
        limit);
    if (end == TransferEnd::ReadFailed) Say("Error !!! Reading Windows CE file");
    else if (end == TransferEnd::WriteFailed) Say("Error !!! Writing hostfile");
    else if (end == TransferEnd::TooLarge) Say("Error !!! Windows CE file is too large");
    else Say("\n");

    CeCloseHandle(in);
    if (!pc::CloseHandle(out) && end == TransferEnd::Complete) end = TransferEnd::WriteFailed;
    if (end == TransferEnd::Complete && !pc::MoveFileExA(temporary.c_str(), target, MOVEFILE_REPLACE_EXISTING)) {
        Say("Error !!! Writing hostfile");
        end = TransferEnd::WriteFailed;
    }
    if (end != TransferEnd::Complete) pc::DeleteFileA(temporary.c_str());
    Say("Closing connection ...");
    Say("Done\n");
    Pause();
    return end == TransferEnd::Complete ? 1 : 0;
}

}  // namespace
