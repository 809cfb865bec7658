#include "ErrorTrace.h"

#include "FileSizeLimit.h"
#include "ProgramFolder.h"

#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace sorbel {
namespace {

std::string Stamp(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

}  // namespace

void TraceError(const char* function, const std::string& message) {
    static std::mutex mutex;
    static std::string path;
    std::lock_guard lock(mutex);
    if (path.empty()) {
        const std::string folder = pc::WorkingFolder();
        if (folder.empty()) return;  // nowhere to put it; the result code still tells
        path = folder + "/DllEngineErrorTrace-" + Stamp("%Y%m%d-%H%M%S") + "-" + std::to_string(::getpid()) + ".txt";
    }
    const FileSizeLimitAsError sizeLimitAsError;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    const std::string line = Stamp("%Y-%m-%d %H:%M:%S ") + function + ": " + message + "\n";
    // A trace line that cannot be written is lost; the operation's result stands.
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace sorbel
