#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "RuntimeDir.h"
#include "UnixSocket.h"

namespace tavik::sim {

bool InstanceLock::acquire(const std::filesystem::path& dir, std::string* error) {
    const auto path = dir / lockFileName;
    // The file stays in place after use: removing it would let two emulators
    // lock two different files of the same name.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        if (error) *error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (error) {
            *error = errno == EWOULDBLOCK
                         ? "another tavik-sim already serves " + dir.string()
                         : "cannot lock " + path.string() + ": " + std::strerror(errno);
        }
        return false;
    }
    // The owner's process id, for people looking at the folder.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) == 0) WriteAll(fd.get(), pid);
    fd_ = std::move(fd);
    return true;
}

}  // namespace tavik::sim
