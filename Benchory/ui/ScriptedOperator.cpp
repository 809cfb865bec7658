/*
 * Implements the scripted operator: each dialog call first records an event stamped with the
 * current wait-cursor depth, then answers from the front of a queue. Questions draw from answers_,
 * while the folder and file pickers share picks_, so a pick scripted for one picker can be taken
 * by the other. An empty queue answers No or cancel.
 */
#include "ScriptedOperator.h"

namespace benchory {

void ScriptedOperator::Record(Event e) {
    events_.push_back(e);
    // The callback runs after the event is stored, so events() already includes it when the
    // callback looks.
    if (onEvent) onEvent(events_.back());
}

void ScriptedOperator::ShowMessage(const std::string& text) {
    Record({Event::Message, text, {}, waitDepth_});
}

bool ScriptedOperator::AskYesNo(const std::string& text) {
    Record({Event::Question, text, {}, waitDepth_});
    if (answers_.empty()) return false;
    bool yes = answers_.front();
    answers_.pop_front();
    return yes;
}

std::optional<std::string> ScriptedOperator::BrowseForFolder(const std::string& title,
                                                             const std::string& startFolder) {
    Record({Event::Folder, title, startFolder, waitDepth_});
    if (picks_.empty()) return std::nullopt;
    auto pick = picks_.front();
    picks_.pop_front();
    return pick;
}

std::optional<std::string> ScriptedOperator::OpenFile(const std::string& filter,
                                                      const std::string& startFolder) {
    Record({Event::File, filter, startFolder, waitDepth_});
    if (picks_.empty()) return std::nullopt;
    auto pick = picks_.front();
    picks_.pop_front();
    return pick;
}

void ScriptedOperator::BeginWaitCursor() {
    ++waitDepth_;
    ++waitUses_;
}

void ScriptedOperator::EndWaitCursor() {
    // An End without a matching Begin leaves the depth at 0 rather than negative; waitUses_ counts
    // Begins only.
    if (waitDepth_ > 0) --waitDepth_;
}

std::vector<std::string> ScriptedOperator::messages() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
        if (e.kind == Event::Message) out.push_back(e.text);
    }
    return out;
}

}  // namespace benchory
