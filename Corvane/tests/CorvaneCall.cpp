// Calls Corvane the way a program that loads it does, one call per run, so
// that the tests see its standard output and feed its standard input.
//   corvane_call [--fsize-limit BYTES] [--connect MS] [OP ARGS...]
//     run PROGRAM ARGUMENTS | toce PCSOURCE PHONETARGET | topc PHONESOURCE PCTARGET
//     delete PHONEPATH (CeDeleteFile as exported by Corvane)
// Standard output is Corvane's alone; the results go to standard error as
// "connect=0x%08X", "result=%d" and "uninit=%d" lines.
#include "Corvane.h"
#include "rapi/Rapi.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>

int main(int argc, char** argv) {
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (std::strcmp(argv[i], "--fsize-limit") == 0) {
            // Writes past the limit fail with EFBIG instead of killing the process.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlim_t limit = std::strtoull(argv[i + 1], nullptr, 10);
            const rlimit rl{limit, limit};
            setrlimit(RLIMIT_FSIZE, &rl);
        } else if (std::strcmp(argv[i], "--connect") == 0) {
            const auto hr = QeRapiConnectDevice(static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10)));
            std::fprintf(stderr, "connect=0x%08X\n", static_cast<unsigned>(hr));
        }
    }
    if (i < argc) {
        const std::string op = argv[i];
        const char* a = i + 1 < argc ? argv[i + 1] : "";
        const char* b = i + 2 < argc ? argv[i + 2] : "";
        int result = -1;
        if (op == "run") result = QeRProgramRun(a, b);
        else if (op == "toce") result = QeCopyFiletoWinCE(a, b);
        else if (op == "topc") result = QeCopyFiletoPC(a, b);
        else if (op == "delete") {
            WCHAR path[MAX_PATH] = {};
            for (std::size_t k = 0; a[k] && k + 1 < MAX_PATH; ++k) path[k] = static_cast<unsigned char>(a[k]);  // ASCII
            result = CeDeleteFile(path);
            if (!result) std::fprintf(stderr, "error=%u\n", static_cast<unsigned>(CeGetLastError()));
        } else {
            std::fprintf(stderr, "unknown operation %s\n", op.c_str());
            return 2;
        }
        std::fflush(stdout);
        std::fprintf(stderr, "result=%d\n", result);
    }
    std::fprintf(stderr, "uninit=%d\n", QeRemoteUninit());
    return 0;
}
