// The operations and the remote-API library write console lines of their own
// to standard output ("Copying ...", "Windows CE file does not exist"). The
// command's output, JSON above all, must stay clean: this moves descriptor 1
// onto a pipe whose reader hands those lines to a sink (progress, or the
// error stream when asked), and gives the command the real output.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace benchory::cli {

class ConsoleCapture {
public:
    using Sink = std::function<void(std::string_view)>;

    ConsoleCapture() = default;
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Call before anything is written to standard output. False with the
    // reason when the descriptors cannot be set up; output() is then stdout.
    bool Start(Sink sink, std::string* error);

    // The command's own output: the real standard output.
    std::FILE* output() const { return out_ ? out_ : stdout; }

    // Puts descriptor 1 back and waits until the sink has had everything.
    void Stop();

private:
    void Read();

    Sink sink_;
    std::FILE* out_ = nullptr;
    int saved_ = -1;
    int readEnd_ = -1;
    std::thread reader_;
};

}  // namespace benchory::cli
