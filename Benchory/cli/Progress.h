// One self-rewriting status line on the terminal while the phone works:
// what is being done, how far a copy has got, and for how long. It is shown
// only when enabled (a terminal, no JSON); otherwise every call is a no-op.
// The operations' steps reach it as the progress of the thread that made it.
#pragma once

#include "StepProgress.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace benchory::cli {

class Progress : public StepProgress {
public:
    Progress(std::FILE* terminal, bool enabled);
    ~Progress() override;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool enabled() const { return enabled_; }

    // What the command is doing ("Backup Radio"); shown while work runs.
    void SetLabel(std::string label);

    // Work on the phone starts and ends; calls nest like the wait cursor.
    void Begin();
    void End();

    // Console lines of the remote-API copies, fed as they come: a line
    // "Copying A to B" starts a copy, each "." is one 4096-byte step.
    void Feed(std::string_view text);

    // The step an operation is on; shown while no copy is under way.
    void Step(const std::string& name, long done = 0, long total = 0) override;

    // Takes the line off the terminal, so that another line can be printed.
    void Clear();

private:
    void Run();
    void DrawLocked();
    void ClearLocked();
    void FeedLineLocked(const std::string& line);

    std::FILE* terminal_;
    const bool enabled_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    int depth_ = 0;
    bool drawn_ = false;
    std::string label_;
    std::string activity_;
    std::string step_;
    std::string pendingLine_;
    long steps_ = 0;
    unsigned frame_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::thread ticker_;
};

}  // namespace benchory::cli
