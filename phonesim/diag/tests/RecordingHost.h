// A host that records what the port asks of the phone.
#pragma once

#include "DiagHost.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace tavik::sim::testing {

class RecordingHost : public DiagHost {
public:
    explicit RecordingHost(std::filesystem::path root = {}) : root_(std::move(root)) {}

    // `log` and `logged` share `mutex_`, so the port's thread can add lines while a test searches
    // them.
    void log(const std::string& line) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    // Atomic, so a test thread can poll the count while another thread calls `requestRestart`.
    void requestRestart() override { ++restarts; }
    std::filesystem::path deviceMapRoot() const override { return root_; }
    void setLinkMode(DiagLinkMode mode) override { mode_ = mode; }
    DiagLinkMode linkMode() const override { return mode_; }

    // Matches any substring of any logged line, so a test can check one phrase without the exact
    // wording of the whole line.
    bool logged(const std::string& part) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    std::atomic<int> restarts{0};

private:
    std::filesystem::path root_;
    // Atomic because the serving thread sets the mode while the test reads it.
    std::atomic<DiagLinkMode> mode_{DiagLinkMode::diagnostic};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tavik::sim::testing
