// Past the file size limit (RLIMIT_FSIZE) the kernel sends SIGXFSZ, whose
// default action ends the process, half-written file and all. While a
// FileSizeLimitAsError lives, the signal is ignored, so that the write fails
// with EFBIG and the caller handles it as the error it is. A handler the
// program installed itself is left alone.
#pragma once

#include <csignal>

namespace sorbel {

class FileSizeLimitAsError {
public:
    FileSizeLimitAsError() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction current {};
        if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_DFL) {
            restore_ = ::sigaction(SIGXFSZ, &ignore, &saved_) == 0;
        }
    }
    ~FileSizeLimitAsError() {
        if (restore_) ::sigaction(SIGXFSZ, &saved_, nullptr);
    }
    FileSizeLimitAsError(const FileSizeLimitAsError&) = delete;
    FileSizeLimitAsError& operator=(const FileSizeLimitAsError&) = delete;

private:
    struct sigaction saved_ {};
    bool restore_ = false;
};

}  // namespace sorbel
