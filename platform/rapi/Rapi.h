// The remote-API client: the Ce calls of the PC side, with their Windows
// contracts, over the phone's Unix socket (see docs/remote-api.md).
//
// One connection per process, as with the real API: CeRapiInitEx opens it in
// the background, CeRapiUninit closes it. Every other call fails with
// CeGetLastError() == RPC_S_SERVER_UNAVAILABLE while there is no connection
// (never opened, the phone not answered yet, or the connection lost).
//
// The calls have C linkage and are exported from libCorvane.so, so a program
// that loads Corvane shares its connection by calling them from there.
#pragma once

#include "rapi/WinTypes.h"

#define RAPI_EXPORT __attribute__((visibility("default")))

struct RAPIINIT {
    DWORD cbSize;        // sizeof(RAPIINIT)
    HANDLE heRapiInit;   // set by CeRapiInitEx; owned by the API, closed by CeRapiUninit
    HRESULT hrRapiInit;  // the outcome, valid once heRapiInit is signalled
};

struct CE_FIND_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwOID;
    WCHAR cFileName[MAX_PATH];
};
using LPCE_FIND_DATA = CE_FIND_DATA*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

struct STARTUPINFOW;  // the phone takes none: always null

extern "C" {

// Starts connecting and returns at once. A background thread tries the
// socket until the phone answers, sleeping between tries; it then stores the
// outcome in init->hrRapiInit and signals init->heRapiInit (wait for it with
// rapi::pc::WaitForSingleObject). init must stay valid until the event is
// signalled or CeRapiUninit returns. Outcomes: S_OK; HRESULT_FROM_WIN32(
// ERROR_BUSY) when another client holds the phone; E_ACCESSDENIED when the
// phone's server runs as another user; E_FAIL when the socket speaks another
// protocol. Fails at once with E_INVALIDARG (bad record) or
// CERAPI_E_ALREADYINITIALIZED (no CeRapiUninit since the last call).
RAPI_EXPORT HRESULT CeRapiInitEx(RAPIINIT* init);

// Stops a pending connection attempt, closes the connection and the event.
// E_FAIL when nothing was initialised.
RAPI_EXPORT HRESULT CeRapiUninit();

// The error of the calling thread's last failed Ce call.
RAPI_EXPORT DWORD CeGetLastError();

// Only an application name, a command line and the process information are
// taken; the other arguments must be null, FALSE or 0 (ERROR_INVALID_PARAMETER).
RAPI_EXPORT BOOL CeCreateProcess(LPCWSTR applicationName, LPCWSTR commandLine,
                                 LPSECURITY_ATTRIBUTES processAttributes,
                                 LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                 DWORD creationFlags, LPVOID environment, LPWSTR currentDirectory,
                                 STARTUPINFOW* startupInfo, PROCESS_INFORMATION* processInformation);

RAPI_EXPORT BOOL CeCloseHandle(HANDLE object);

// '*' and '?' in the last name of the path pick the first match.
RAPI_EXPORT HANDLE CeFindFirstFile(LPCWSTR fileName, LPCE_FIND_DATA findData);
RAPI_EXPORT BOOL CeFindClose(HANDLE findFile);

RAPI_EXPORT DWORD CeGetFileAttributes(LPCWSTR fileName);

RAPI_EXPORT HANDLE CeCreateFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                                DWORD flagsAndAttributes, HANDLE templateFile);
RAPI_EXPORT BOOL CeReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, DWORD* bytesRead,
                            LPOVERLAPPED overlapped);
RAPI_EXPORT BOOL CeWriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                             LPOVERLAPPED overlapped);

RAPI_EXPORT BOOL CeDeleteFile(LPCWSTR fileName);

}  // extern "C"
