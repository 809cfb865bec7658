/*
 * Writes timestamped, escaped lines to an append-only log file. Until open succeeds, write still
 * formats each line but drops it, because fd_ is empty.
 */
#include "PhoneLog.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "UnixSocket.h"

namespace tavik::sim {

std::string EscapeLogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable. For example,
        // "a\nb" becomes "a\x0Ab".
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            // Holds a backslash, 'x', two hex digits and the terminating NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool PhoneLog::open(const std::filesystem::path& path, std::string* error) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        if (error) *error = "cannot open log " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard lock(mutex_);
    fd_ = std::move(fd);
    return true;
}

void PhoneLog::write(std::string_view source, std::string_view text) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // The millisecond part comes from the epoch count modulo 1000, and the hours, minutes and
    // seconds from localtime_r.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));

    std::string line = stamp;
    line += source;
    line += ": ";
    line += EscapeLogText(text);
    line += '\n';

    // Only the write itself is under the lock; formatting is done before taking it.
    std::lock_guard lock(mutex_);
    // One write per line: O_APPEND keeps lines whole even if another process
    // appends to the same log.
    if (fd_) WriteAll(fd_.get(), line);
}

}  // namespace tavik::sim
