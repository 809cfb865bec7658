// What the remote-API server needs from the emulated phone it serves.
// The emulator implements this; the server knows nothing else of the phone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavik::sim {

// Fault knobs that tests set through the emulator's control interface.
struct RapiFaults {
    bool refuseProgramStart = false;   // CeCreateProcess fails with an error code
    bool refuseDeletion = false;       // CeDeleteFile fails with access denied
    std::int64_t failWriteAfterBytes = -1;  // a file write fails once this many bytes of one file were written (-1: never)
    bool dropConnection = false;       // the server closes the client's connection at its next request
};

class RapiHost {
public:
    virtual ~RapiHost() = default;

    // The phone's file system; every device path is confined to it.
    virtual std::filesystem::path phoneRoot() const = 0;

    // True while the phone is plugged, booted and in normal mode: only then
    // does the remote API answer.
    virtual bool rapiAnswering() const = 0;

    virtual RapiFaults rapiFaults() const = 0;

    // Starts the device program at hostPath (already confined to the phone
    // root) with the command line the phone would pass. Returns 0 and the
    // process id on success, else a Win32 error code (2 not found, 193 not a
    // program, 5 access denied, ...).
    virtual std::uint32_t startProgram(const std::filesystem::path& hostPath,
                                       const std::string& commandLine,
                                       std::uint32_t& processId) = 0;

    // One line for the phone's log (no trailing newline).
    virtual void log(const std::string& line) = 0;
};

}  // namespace tavik::sim
