// Put before the libraries with LD_PRELOAD into a program the tests run, it
// writes a line to the file named by BENCHORY_TEST_CLOSE_DOWN_CALLS for each
// close-down call of the engine and the remote connection, then passes the
// call on to the library.
#include "Corvane.h"
#include "Sorbel.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

void Record(const char* call) {
    const char* file = std::getenv("BENCHORY_TEST_CLOSE_DOWN_CALLS");
    if (!file) return;
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::size_t n = std::strlen(call);
    [[maybe_unused]] auto written = ::write(fd, call, n);
    written = ::write(fd, "\n", 1);
    ::close(fd);
}

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int32_t EngineStop(void) {
    static const auto real = Next<int32_t (*)(void)>("EngineStop");
    Record("EngineStop");
    return real ? real() : 0;
}

CORVANE_API std::int32_t QeRemoteUninit() {
    static const auto real = Next<std::int32_t (*)()>("QeRemoteUninit");
    Record("QeRemoteUninit");
    return real ? real() : 1;
}
