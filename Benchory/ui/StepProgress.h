// Where an operation says which step it is on, with how far it has got when
// there is a measure (done of total; total 0 when there is none). The dialog
// shows it in its status line; a front end without one ignores it.
#pragma once

#include <string>

namespace benchory {

class StepProgress {
public:
    virtual ~StepProgress() = default;
    virtual void Step(const std::string& name, long done = 0, long total = 0) = 0;
    // How an operation ended when no message says so ("Radio data backed up
    // to ..."); a front end that shows nothing between operations ignores it.
    virtual void Outcome(const std::string& /*text*/) {}
};

// The progress the operations of this thread report to; none: nobody is told.
// Per thread, so that operations need no parameter for it and a front end's
// other threads are never told of steps that are not theirs.
inline StepProgress*& ProgressSink() {
    static thread_local StepProgress* sink = nullptr;
    return sink;
}

inline void ReportStep(const std::string& name, long done = 0, long total = 0) {
    if (StepProgress* sink = ProgressSink()) sink->Step(name, done, total);
}

inline void ReportOutcome(const std::string& text) {
    if (StepProgress* sink = ProgressSink()) sink->Outcome(text);
}

}  // namespace benchory
