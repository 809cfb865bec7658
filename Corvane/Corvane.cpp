#include "Corvane.h"

#include "rapi/Rapi.h"
#include "rapi/Win32.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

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

enum class TransferEnd { Complete, ReadFailed, WriteFailed };

// Moves the file in 4096-byte steps, one "." per step, until a step reads
// nothing (that step too writes its zero bytes). A write that takes fewer
// bytes than it was given counts as failed: the rest would be lost.
template <typename Read, typename Write>
TransferEnd Transfer(Read read, Write write) {
    BYTE buffer[transferSize];
    for (;;) {
        DWORD got = 0;
        if (!read(buffer, transferSize, &got)) return TransferEnd::ReadFailed;
        DWORD put = 0;
        if (!write(buffer, got, &put) || put != got) return TransferEnd::WriteFailed;
        Say(".");
        if (got == 0) return TransferEnd::Complete;
    }
}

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

    const DWORD targetAttributes = pc::GetFileAttributesA(target);
    if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // The file keeps its name in the folder; a file there of that name is replaced.
        const std::size_t length = std::strlen(target);
        char name[MAX_PATH];
        if (length + 1 >= MAX_PATH || !ToNarrow(found.cFileName, name)) return 0;
        if (length + 1 + std::strlen(name) >= MAX_PATH) return 0;
        target[length] = '/';
        std::strcpy(target + length + 1, name);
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
    const HANDLE out = pc::CreateFileA(target, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        Say("Unable to open host/destination file");
        CeCloseHandle(in);
        return 0;
    }
    std::printf("Copying WCE:%s to %s\n", Shown(source).c_str(), target);

    const TransferEnd end = Transfer(
        [in](BYTE* buffer, DWORD size, DWORD* got) { return CeReadFile(in, buffer, size, got, nullptr); },
        [out](const BYTE* buffer, DWORD size, DWORD* put) { return pc::WriteFile(out, buffer, size, put, nullptr); });
    if (end == TransferEnd::ReadFailed) Say("Error !!! Reading Windows CE file");
    else if (end == TransferEnd::WriteFailed) Say("Error !!! Writing hostfile");
    else Say("\n");

    CeCloseHandle(in);
    pc::CloseHandle(out);
    // A broken copy must not pass for the file: remove what arrived of it.
    if (end != TransferEnd::Complete) pc::DeleteFileA(target);
    Say("Closing connection ...");
    Say("Done\n");
    Pause();
    return end == TransferEnd::Complete ? 1 : 0;
}
