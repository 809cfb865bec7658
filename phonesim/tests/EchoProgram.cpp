// A device program for the emulator's tests: reports how it was started on
// its debug output (stderr), the way the phone's programs report.
//   argument "fail"  -> exit code 3
//   argument "sleep" -> waits until killed
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    std::fprintf(stderr, "argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) std::fprintf(stderr, "argv[%d]=%s\n", i, argv[i]);
    for (char** entry = environ; *entry; ++entry) std::fprintf(stderr, "env %s\n", *entry);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) std::fprintf(stderr, "cwd=%s\n", cwd);
    std::fprintf(stdout, "to stdout\n");
    std::fflush(stdout);
    const std::string arg = argc > 1 ? argv[1] : "";
    if (arg == "sleep") {
        std::fprintf(stderr, "sleeping\n");
        for (;;) ::pause();
    }
    std::fprintf(stderr, "last words without a line end");
    return arg == "fail" ? 3 : 0;
}
