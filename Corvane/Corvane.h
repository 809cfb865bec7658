// Corvane: remote device access over the remote API, for plain 8-bit callers.
// Texts are NUL-terminated, in the ANSI code page, owned by the caller for
// the duration of a call; every path holds at most 259 characters.
// Progress and errors go to standard output as console-tool lines.
#pragma once

#include <cstdint>

#define CORVANE_API extern "C" __attribute__((visibility("default")))

// Opens the process's remote-API connection and waits up to timeoutMs for
// the phone. 0 on success; 0x800705B4 when the phone did not answer in time;
// another negative HRESULT on failure. A failed attempt is closed again.
CORVANE_API std::int32_t QeRapiConnectDevice(std::uint32_t timeoutMs);

// Closes the connection. Always 1.
CORVANE_API std::int32_t QeRemoteUninit();

// Starts program on the phone with the command line arguments and returns
// after a pause of 500 ms, without waiting for the program. 0 when a text
// cannot be converted or the phone did not start the program, else 1.
CORVANE_API std::int32_t QeRProgramRun(const char* program, const char* arguments);

// Copies a PC file to the phone; a phone folder as target receives the file
// under its own name. 0 when the copy failed (nothing or no whole file was
// copied; a partial target is removed), else 1.
CORVANE_API std::int32_t QeCopyFiletoWinCE(const char* pcSource, const char* phoneTarget);

// Copies a phone file to the PC; a PC folder as target receives the file
// under the name that phoneSource ends in. A name the phone reports that is
// empty, "." or "..", or holds a slash or backslash, is refused (0). The
// copy is written to a new temporary file beside the target, never through
// a link, and renamed into place when whole. An existing target file is replaced only when standard
// input does not answer N to the question. 0 when the copy failed (a partial
// target is removed), else 1 (also when the operator kept the old file).
CORVANE_API std::int32_t QeCopyFiletoPC(const char* phoneSource, const char* pcTarget);

// QeCopyFiletoPC for a file that must not be larger than maxBytes: a phone
// file that turns out larger ends the copy with 0 and nothing of it is kept.
CORVANE_API std::int32_t QeCopyFiletoPCAtMost(const char* phoneSource, const char* pcTarget, std::uint32_t maxBytes);
