// Where an operation says which step it is on, with how far it has got when
// there is a measure (done of total; total 0 when there is none). The dialog
// shows it in its status line; a front end without one ignores it.
#pragma once

#include <cstdio>
#include <string>

namespace benchory {

class StepProgress {
public:
    virtual ~StepProgress() = default;
    virtual void Step(const std::string& name, long done = 0, long total = 0) = 0;
    // How an operation ended when no message says so ("Radio data backed up
    // to ..."); a front end that shows nothing between operations ignores it.
    virtual void Outcome(const std::string& /*text*/) {}
    // A transfer of total bytes of which done have moved ("Radio data: 3.2 of
    // 6.7 KiB", "ADC: 66 of 132 bytes"); by default a step whose name carries
    // the measure.
    virtual void Bytes(const std::string& name, long done, long total) {
        if (total < 1024) Step(name + ": " + std::to_string(done) + " of " + std::to_string(total) + " bytes");
        else Step(name + ": " + Kib(done) + " of " + Kib(total) + " KiB");
    }

    // Bytes in KiB with one decimal.
    static std::string Kib(long bytes) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", double(bytes) / 1024.0);
        return text;
    }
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

inline void ReportBytes(const std::string& name, long done, long total) {
    if (StepProgress* sink = ProgressSink()) sink->Bytes(name, done, total);
}

inline void ReportOutcome(const std::string& text) {
    if (StepProgress* sink = ProgressSink()) sink->Outcome(text);
}

}  // namespace benchory
