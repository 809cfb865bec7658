#include "TransferWatch.h"

#include "Sorbel.h"
#include "StepProgress.h"

namespace benchory {

TransferWatch::TransferWatch(std::string name, long recordSize, bool sending)
    : name_(std::move(name)), size_(recordSize), sending_(sending) {
    // Nobody to tell: the engine is not asked to watch at all.
    if (!ProgressSink() || size_ <= 0) return;
    watching_ = true;
    reportedAt_ = std::chrono::steady_clock::now();
    ReportBytes(name_, 0, size_);
    EngineWatchTransfer(&TransferWatch::OnFrame, this);
}

TransferWatch::~TransferWatch() {
    if (watching_) EngineWatchTransfer(nullptr, nullptr);
}

void TransferWatch::OnFrame(void* context, bool sending, std::size_t done, std::size_t total) {
    auto* self = static_cast<TransferWatch*>(context);
    // The small frame of the other way (the request of a read, the answer to
    // a write) is not the record's.
    if (sending != self->sending_ || total == 0) return;
    self->Report(long(double(done) / double(total) * double(self->size_)));
}

void TransferWatch::Report(long done) {
    if (done <= reported_) return;
    const auto now = std::chrono::steady_clock::now();
    if (done < size_ && done - reported_ < reportBytes && now - reportedAt_ < reportPeriod) return;
    reported_ = done;
    reportedAt_ = now;
    ReportBytes(name_, done, size_);
}

}  // namespace benchory
