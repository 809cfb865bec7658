// The operator as the operations see it: whoever answers the message boxes.
#pragma once

#include <optional>
#include <string>

namespace benchory {

class Operator {
public:
    virtual ~Operator() = default;

    // A message box with only an OK button; returns when it is closed.
    virtual void ShowMessage(const std::string& text) = 0;

    // A question with Yes and No buttons and the question icon; true for Yes.
    virtual bool AskYesNo(const std::string& text) = 0;

    // The folder browser: title, the folder to preselect. Empty when cancelled.
    virtual std::optional<std::string> BrowseForFolder(const std::string& title,
                                                       const std::string& startFolder) = 0;

    // The open-file dialog for one file type: the filter in bar-separated form
    // ("IMEI Files (*.ime)|*.ime||"), the starting folder; the chosen file must
    // exist. Empty when cancelled.
    virtual std::optional<std::string> OpenFile(const std::string& filter,
                                                const std::string& startFolder) = 0;

    // The wait cursor; calls nest, the normal cursor returns with the outermost end.
    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;
};

// Shows the wait cursor for the life of the object, so every way out ends it.
class WaitCursor {
public:
    explicit WaitCursor(Operator& op) : op_(op) { op_.BeginWaitCursor(); }
    ~WaitCursor() { op_.EndWaitCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    Operator& op_;
};

}  // namespace benchory
