#pragma once

#include "Operator.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace benchory {

// An operator that answers from a script and records what it was shown.
// Questions and pickers with no scripted answer are answered No / cancelled.
class ScriptedOperator : public Operator {
public:
    struct Event {
        enum Kind { Message, Question, Folder, File } kind;
        std::string text;   // message or question text, browser title, file filter
        std::string start;  // start folder of a picker
        int waitDepth;      // wait cursor depth while it was shown
    };

    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    std::optional<std::string> BrowseForFolder(const std::string& title,
                                               const std::string& startFolder) override;
    std::optional<std::string> OpenFile(const std::string& filter,
                                        const std::string& startFolder) override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;

    void AnswerNext(bool yes) { answers_.push_back(yes); }
    void PickNext(std::optional<std::string> path) { picks_.push_back(std::move(path)); }

    // Called with each message as it is shown (a console front end prints it).
    std::function<void(const Event&)> onEvent;

    const std::vector<Event>& events() const { return events_; }
    std::vector<std::string> messages() const;
    void Clear() { events_.clear(); }
    int waitDepth() const { return waitDepth_; }
    int waitCursorUses() const { return waitUses_; }

private:
    void Record(Event e);

    std::deque<bool> answers_;
    std::deque<std::optional<std::string>> picks_;
    std::vector<Event> events_;
    int waitDepth_ = 0;
    int waitUses_ = 0;
};

}  // namespace benchory
