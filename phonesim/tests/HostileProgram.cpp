// A device program that tries what a misbehaving one would, and reports on
// its debug output (stderr) what it could do:
//   "read PATH"    -> "read PATH: ok" or "read PATH: refused"
//   "connect PATH" -> "connect PATH: ok" or "connect PATH: refused"; when
//                     connected it also sends a request to set a fault knob
//   "detach LOCK"  -> starts a helper in a session of its own that holds an
//                     flock on LOCK and the program's output for a minute,
//                     and waits until killed ("detached" once the lock is held)
// The command line arrives whole in argv[1], as the phone passes it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const std::string line = argc > 1 ? argv[1] : "";
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string path = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "read") {
        const int fd = ::open(path.c_str(), O_RDONLY);
        char byte;
        const bool ok = fd >= 0 && ::read(fd, &byte, 1) >= 0;
        std::fprintf(stderr, "read %s: %s\n", path.c_str(), ok ? "ok" : "refused");
        return 0;
    }
    if (verb == "connect") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (ok) {
            const char request[] = "fault refuse-start 1\n";
            [[maybe_unused]] auto n = ::write(fd, request, sizeof request - 1);
        }
        std::fprintf(stderr, "connect %s: %s\n", path.c_str(), ok ? "ok" : "refused");
        return 0;
    }
    if (verb == "detach") {
        int ready[2];
        if (::pipe(ready) != 0) return 2;
        if (::fork() == 0) {
            ::setsid();
            const int lock = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(2);
            [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
            // stdout and stderr stay open here for a minute, far longer than
            // any test waits; then it goes, so that nothing lingers for good.
            ::sleep(60);
            ::_exit(0);
        }
        char byte;
        if (::read(ready[0], &byte, 1) != 1) return 2;
        std::fprintf(stderr, "detached\n");
        for (;;) ::pause();
    }
    std::fprintf(stderr, "unknown command\n");
    return 1;
}
