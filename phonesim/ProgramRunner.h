// Device programs: a file copied onto the phone runs as a real child process,
// without a shell, with its output going into the phone's log.
//
// Confinement: each program runs in its own user, mount and process-id
// namespaces, on a private root that holds only the phone's root folder, the
// store list and its images, phone-control.sock, the system's read-only
// program folders (/usr, /lib...) and /dev/null, /dev/zero and
// /dev/urandom. It cannot see the emulator's control socket or its other
// files, nor any process outside, and it holds no capabilities. Ending the
// program ends its whole namespace, whatever it started. Where the kernel
// refuses these namespaces, programs are refused unless the emulator was
// told to run them unconfined (SetUnconfinedPrograms).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "PhoneLog.h"

namespace tavik::sim {

// Win32 error codes that a program start reports.
inline constexpr std::uint32_t errorSuccess = 0;
inline constexpr std::uint32_t errorFileNotFound = 2;
inline constexpr std::uint32_t errorAccessDenied = 5;
inline constexpr std::uint32_t errorNotEnoughMemory = 8;
inline constexpr std::uint32_t errorNotReady = 21;
inline constexpr std::uint32_t errorGenFailure = 31;
inline constexpr std::uint32_t errorInvalidParameter = 87;
inline constexpr std::uint32_t errorBadExeFormat = 193;

// Whether this system can confine device programs (the namespaces above);
// probed once. why gets the reason when it cannot.
bool ProgramSandboxAvailable(std::string* why = nullptr);

// The operator's explicit choice: run device programs as plain child
// processes of the emulator, with all of its rights, where no sandbox is
// available. Also set by TAVIK_SIM_UNCONFINED=1 in the environment.
void SetUnconfinedPrograms(bool unconfined);
bool UnconfinedPrograms();

// What every device program finds in its environment.
struct ProgramEnvironment {
    std::filesystem::path phoneRoot;      // also the current directory
    std::filesystem::path storeList;      // TAVIK_PHONE_STORES
    std::filesystem::path controlSocket;  // TAVIK_PHONE_CONTROL
};

class ProgramRunner {
public:
    ProgramRunner(PhoneLog& log, ProgramEnvironment environment);
    ~ProgramRunner();  // kills what still runs and reaps it
    ProgramRunner(const ProgramRunner&) = delete;
    ProgramRunner& operator=(const ProgramRunner&) = delete;

    // Runs the program file at hostPath. argv[0] is cePath, argv[1] the whole
    // command line, unsplit: the program splits it as the phone's programs
    // do. The program runs from a private copy of the file's bytes taken
    // now, so the file on the phone needs no execute permission and may be
    // replaced or deleted while the program runs. With a delay the program
    // begins only after that many milliseconds (a slow phone).
    // Returns 0 and the process id, or a Win32 error code: 2 no such file,
    // 193 not a regular file or not a program, 87 a zero byte in the
    // command line, 5 no access, 8 or 31 when the system fails.
    std::uint32_t start(const std::filesystem::path& hostPath, const std::string& cePath,
                        const std::string& commandLine, std::chrono::milliseconds delay,
                        std::uint32_t& processId);

    // Kills every running program (with whatever it started) at once; the
    // programs are reaped as soon as they are gone, whoever holds their
    // output open.
    void killAll();

    // Programs that have not ended yet.
    int running() const;

private:
    struct Child {
        pid_t pid = -1;
        int pidfd = -1;  // owned by the reader; valid until done
        bool confined = false;
        std::string name;
        std::thread reader;
        std::atomic<bool> done{false};
    };

    void follow(Child& child, int output, int pidfd);
    void joinFinished();

    PhoneLog& log_;
    ProgramEnvironment environment_;
    mutable std::mutex mutex_;
    std::list<std::unique_ptr<Child>> children_;
};

}  // namespace tavik::sim
