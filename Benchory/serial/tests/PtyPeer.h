// The far end of a real pseudo-terminal, registered as COM7 in a scratch
// device map: tests play the phone from here, byte by byte.
#pragma once

#include "DeviceMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace benchory::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::filesystem::path MakeTempDir(const char* what) {
    std::string tmpl = std::string("/tmp/") + what + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return {};
    return tmpl;
}

class PtyPeer {
public:
    struct Step {
        Bytes expect;      // the bytes that must arrive next
        Bytes reply;       // sent once they have
        int pauseMs = 0;   // before the reply
    };

    PtyPeer() : root_(MakeTempDir("pty-peer")) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        slavePath_ = ::ptsname(master_);
        // Our own descriptor of the far side: the master sees no hang-up
        // between the port's opens, and the line is raw before anyone opens it.
        slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
        auto r = devicemap::RegisterPort(root_, "\\Device\\QE_COM0", "COM7", slavePath_);
        EXPECT_TRUE(r) << r.error;
    }

    ~PtyPeer() {
        Finish();
        HangUp();
        std::filesystem::remove_all(root_);
    }

    const std::filesystem::path& root() const { return root_; }
    const std::string& slavePath() const { return slavePath_; }

    void Send(const Bytes& b) {
        std::size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::write(master_, b.data() + done, b.size() - done);
            if (n <= 0) return;
            done += std::size_t(n);
        }
    }

    // Everything that arrives until quietMs pass without a byte.
    Bytes Receive(int quietMs = 200) {
        Bytes got;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, quietMs) <= 0 || !(p.revents & POLLIN)) return got;
            std::uint8_t buf[256];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return got;
            got.insert(got.end(), buf, buf + n);
        }
    }

    // Closes the far side: the port sees a hang-up.
    void HangUp() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
        master_ = slave_ = -1;
    }

    // Plays the steps on a thread and records every byte that arrives.
    void Play(std::vector<Step> steps) {
        player_ = std::thread([this, steps = std::move(steps)] {
            std::size_t cursor = 0, step = 0;
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
                    std::uint8_t buf[256];
                    ssize_t n = ::read(master_, buf, sizeof buf);
                    if (n <= 0) break;
                    std::lock_guard lock(mutex_);
                    received_.insert(received_.end(), buf, buf + n);
                    lastByte_ = std::chrono::steady_clock::now();
                }
                std::unique_lock lock(mutex_);
                if (step < steps.size() && received_.size() >= cursor + steps[step].expect.size()) {
                    const auto& s = steps[step];
                    if (!std::equal(s.expect.begin(), s.expect.end(), received_.begin() + std::ptrdiff_t(cursor)))
                        mismatch_ = "step " + std::to_string(step) + " received other bytes";
                    cursor += s.expect.size();
                    ++step;
                    lock.unlock();
                    if (s.pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(s.pauseMs));
                    Send(s.reply);
                }
            }
        });
    }

    // Stops the player once the line has been quiet for a moment; returns
    // every byte it received.
    Bytes Finish() {
        if (player_.joinable()) {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::lock_guard lock(mutex_);
                if (std::chrono::steady_clock::now() - lastByte_ > std::chrono::milliseconds(150)) break;
            }
        }
        stop_ = true;
        if (player_.joinable()) player_.join();
        std::lock_guard lock(mutex_);
        return received_;
    }

    const std::string& mismatch() const { return mismatch_; }

private:
    std::filesystem::path root_;
    std::string slavePath_;
    int master_ = -1;
    int slave_ = -1;
    std::thread player_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Bytes received_;
    std::chrono::steady_clock::time_point lastByte_ = std::chrono::steady_clock::now();
    std::string mismatch_;
};

}  // namespace benchory::testing
