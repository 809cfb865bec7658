// The operator as the shell hands it to the operations, noting every message
// shown while a tap is open, so a write's outcome can go to the audit log.
#pragma once

#include "Operator.h"

#include <functional>
#include <string>
#include <vector>

namespace benchory {

class MessageTap : public Operator {
public:
    explicit MessageTap(Operator& inner) : inner_(inner) {}

    void Open() {
        taken_.clear();
        picked_ = false;
        pickedPath_.clear();
        confirmed_ = false;
        open_ = true;
    }
    // Whether a folder or file was chosen while the tap was open.
    bool picked() const { return picked_; }
    // Whether a question was answered Yes while the tap was open.
    bool confirmed() const { return confirmed_; }
    // The folder or file chosen while the tap was open.
    const std::string& pickedPath() const { return pickedPath_; }
    // Runs when, with the tap open, the operator picks or answers Yes, just
    // before the operation goes on to write; false turns it into a cancel.
    std::function<bool()> beforeWrite;
    std::vector<std::string> Close() {
        open_ = false;
        return std::move(taken_);
    }

    void ShowMessage(const std::string& text) override {
        if (open_) taken_.push_back(text);
        inner_.ShowMessage(text);
    }
    bool AskYesNo(const std::string& text) override {
        const bool yes = inner_.AskYesNo(text);
        if (open_ && yes) confirmed_ = true;
        if (open_ && yes && beforeWrite && !beforeWrite()) return false;
        return yes;
    }
    std::optional<std::string> BrowseForFolder(const std::string& title, const std::string& start) override {
        return Note(inner_.BrowseForFolder(title, start));
    }
    std::optional<std::string> OpenFile(const std::string& filter, const std::string& start) override {
        return Note(inner_.OpenFile(filter, start));
    }
    void BeginWaitCursor() override { inner_.BeginWaitCursor(); }
    void EndWaitCursor() override { inner_.EndWaitCursor(); }

private:
    std::optional<std::string> Note(std::optional<std::string> pick) {
        if (open_ && pick) {
            picked_ = true;
            pickedPath_ = *pick;
            if (beforeWrite && !beforeWrite()) return std::nullopt;
        }
        return pick;
    }

    Operator& inner_;
    std::vector<std::string> taken_;
    bool open_ = false;
    bool picked_ = false;
    std::string pickedPath_;
    bool confirmed_ = false;
};

}  // namespace benchory
