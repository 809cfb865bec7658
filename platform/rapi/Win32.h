// The few PC-side Windows calls that Corvane and the remote-API client need,
// with their Windows contracts, on Linux: events and waits, files, look-up,
// deletion, sleeps and the ANSI code page conversions.
//
// Handles are numbers in a process-wide table, so that a stale or foreign
// handle fails with ERROR_INVALID_HANDLE instead of touching memory. The
// last error is per thread, as in Windows.
//
// Departures from Windows that callers may notice:
// - paths are Linux paths ('/' separates folders);
// - sharing modes are accepted but not enforced between handles (Linux has
//   no mandatory sharing);
// - the ANSI code page is the character set of the environment's locale,
//   UTF-8 when the locale is the plain C one.
#pragma once

#include "rapi/WinTypes.h"

namespace rapi::pc {

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_PRECOMPOSED = 0x01;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    char cFileName[MAX_PATH];
    char cAlternateFileName[14];
};

DWORD GetLastError();
void SetLastError(DWORD error);

void Sleep(DWORD milliseconds);

// Unnamed events only (name must be null).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits on an event: WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the
// last error set (ERROR_INVALID_HANDLE for anything that is not an event).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

BOOL CloseHandle(HANDLE handle);

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, DWORD* bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               LPOVERLAPPED overlapped);

// FILE_FLAG_OPEN_REPARSE_POINT in flagsAndAttributes: a link as the last
// name is not followed: the call fails with ERROR_ACCESS_DENIED.

// Renames a file; with MOVEFILE_REPLACE_EXISTING an existing target (a link
// itself, not what it points to) is replaced in one step.
BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags);

// Deletes a file; folders and anything that is not a plain file or a link
// (devices, pipes) are refused with ERROR_ACCESS_DENIED.
BOOL DeleteFileA(LPCSTR fileName);

DWORD GetFileAttributesA(LPCSTR fileName);

// '*' and '?' in the last name of the path pick the first match in name order.
HANDLE FindFirstFileA(LPCSTR fileName, WIN32_FIND_DATAA* findData);
BOOL FindClose(HANDLE findFile);

// CP_ACP and CP_UTF8. Without MB_ERR_INVALID_CHARS an invalid sequence
// becomes U+FFFD, as in Windows; with it the call fails with
// ERROR_NO_UNICODE_TRANSLATION.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount, LPWSTR wide,
                        int wideCount);
// Characters the code page cannot hold become defaultChar ("?" when null)
// and set *usedDefaultChar.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR multiByte,
                        int multiByteCount, LPCSTR defaultChar, BOOL* usedDefaultChar);

}  // namespace rapi::pc
