#include "ConsoleCapture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace benchory::cli {

ConsoleCapture::~ConsoleCapture() {
    Stop();
    if (out_) std::fclose(out_);
}

bool ConsoleCapture::Start(Sink sink, std::string* error) {
    sink_ = std::move(sink);
    // Unbuffered, so a copy's steps arrive while it runs, not at its end.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        if (error) *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) {
        if (error) *error = std::string("cannot redirect standard output: ") + std::strerror(errno);
        ::close(ends[0]);
        ::close(ends[1]);
        if (saved_ >= 0) ::close(saved_);
        saved_ = -1;
        return false;
    }
    ::close(ends[1]);
    readEnd_ = ends[0];
    out_ = ::fdopen(saved_, "w");
    reader_ = std::thread([this] { Read(); });
    return true;
}

void ConsoleCapture::Read() {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (sink_) sink_(std::string_view(buffer, std::size_t(n)));
    }
}

void ConsoleCapture::Stop() {
    if (!reader_.joinable()) return;
    std::fflush(stdout);
    if (out_) std::fflush(out_);
    // Descriptor 1 was the pipe's only writer: putting it back ends the reader.
    ::dup2(::fileno(out_), STDOUT_FILENO);
    reader_.join();
    ::close(readEnd_);
    readEnd_ = -1;
}

}  // namespace benchory::cli
