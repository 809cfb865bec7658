/*
 * Draws a one-line spinner on the terminal while work runs. A ticker thread redraws it every tick
 * while the Begin/End depth is above zero. Fed output is split into lines: a "Copying" line sets
 * the activity, and the dots after it count copy steps. All state sits under mutex_, and the
 * Locked methods expect it to be held; when disabled, most calls return at once.
 */
#include "Progress.h"

#include <filesystem>

namespace benchory::cli {

namespace {

constexpr auto tick = std::chrono::milliseconds(100);
// Each dot counts as 4096 bytes, so 10 dots show as 40 KiB.
constexpr long copyStep = 4096;
constexpr const char* spinner = "|/-\\";

// "Copying /x/bin/Pelmora.exe to WCE:\Program Files\Pelmora.exe" becomes
// "copying Pelmora.exe to the phone".
std::string DescribeCopy(const std::string& line) {
    // Only called for lines that start with "Copying ", so skipping 8 characters leaves "source to
    // target".
    const std::string rest = line.substr(8);
    const auto to = rest.find(" to ");
    if (to == std::string::npos) return "copying";
    const std::string from = rest.substr(0, to), target = rest.substr(to + 4);
    // A source on the phone keeps the text after its last backslash, or after "WCE:" when there is
    // none.
    if (from.rfind("WCE:", 0) == 0) {
        const auto slash = from.find_last_of('\\');
        return "copying " + from.substr(slash == std::string::npos ? 4 : slash + 1) + " from the phone";
    }
    return "copying " + std::filesystem::path(from).filename().string() + " to the phone";
}

}  // namespace

// A null terminal disables progress even when it is asked for.
Progress::Progress(std::FILE* terminal, bool enabled) : terminal_(terminal), enabled_(enabled && terminal) {
    if (!enabled_) return;
    ProgressSink() = this;
    ticker_ = std::thread([this] { Run(); });
}

Progress::~Progress() {
    if (!enabled_) return;
    // Unregisters only if no later Progress has taken the sink over.
    if (ProgressSink() == this) ProgressSink() = nullptr;
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        // The line is wiped under the lock before the ticker is woken to see quit_ and exit.
        ClearLocked();
    }
    wake_.notify_all();
    ticker_.join();
}

void Progress::SetLabel(std::string label) {
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
}

void Progress::Begin() {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    // Only the outermost Begin restarts the clock and forgets the earlier activity; nested calls
    // only deepen.
    if (depth_++ == 0) {
        started_ = std::chrono::steady_clock::now();
        activity_.clear();
        step_.clear();
        steps_ = 0;
    }
}

void Progress::End() {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    // The depth guard makes an unmatched End harmless.
    if (depth_ > 0 && --depth_ == 0) {
        step_.clear();
        ClearLocked();
    }
}

void Progress::Step(const std::string& name, long done, long total) {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    // With a total of zero only the name shows; otherwise it reads, for example, "write: 2 of 6".
    step_ = total > 0 ? name + ": " + std::to_string(done) + " of " + std::to_string(total) : name;
}

void Progress::Feed(std::string_view text) {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    for (char c : text) {
        if (c == '\n') {
            FeedLineLocked(pendingLine_);
            pendingLine_.clear();
            continue;
        }
        // A copy's steps come as a run of dots on a line of their own.
        if (c == '.' && (pendingLine_.empty() || pendingLine_ == ".")) {
            pendingLine_ = ".";
            ++steps_;
            continue;
        }
        // Lines longer than 1024 characters are cut, and the rest is dropped.
        if (pendingLine_.size() < 1024) pendingLine_ += c;
    }
}

void Progress::FeedLineLocked(const std::string& line) {
    if (line.rfind("Copying ", 0) == 0) {
        activity_ = DescribeCopy(line);
        steps_ = 0;
    } else if (line.find("Closing connection") != std::string::npos) {
        activity_.clear();
    }
}

void Progress::Clear() {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    ClearLocked();
}

void Progress::ClearLocked() {
    if (!drawn_) return;
    // Carriage return, then erase to end of line.
    std::fputs("\r\033[K", terminal_);
    std::fflush(terminal_);
    drawn_ = false;
}

void Progress::DrawLocked() {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::string line = std::string(1, spinner[frame_++ % 4]) + " " + (label_.empty() ? "working" : label_);
    if (!activity_.empty()) {
        line += ": " + activity_;
        // For example, 3 steps give 3*4096/1024 = 12 KiB.
        if (steps_ > 0) line += " " + std::to_string(steps_ * copyStep / 1024) + " KiB";
    } else if (!step_.empty()) {
        line += ": " + step_;
    }
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, " (%.1f s)", seconds);
    line += elapsed;
    std::fprintf(terminal_, "\r\033[K%s", line.c_str());
    std::fflush(terminal_);
    drawn_ = true;
}

void Progress::Run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        // The wait times out each tick to redraw; the destructor's notify ends it early. Nothing
        // is drawn between an End and the next Begin.
        wake_.wait_for(lock, tick);
        if (!quit_ && depth_ > 0) DrawLocked();
    }
}

}  // namespace benchory::cli
