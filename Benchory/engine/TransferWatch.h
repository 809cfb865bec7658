// While an engine call moves a group's record, tells the progress sink of
// this thread how many of its bytes have moved ("Radio data: 3.2 of 6.7 KiB").
// The measure comes from the frame on the line as the engine reports it; the
// record is the bulk of that frame, so its bytes are counted in proportion.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace benchory {

class TransferWatch {
public:
    // sending: the record goes to the phone (a restore), else it comes from it.
    TransferWatch(std::string name, long recordSize, bool sending);
    ~TransferWatch();
    TransferWatch(const TransferWatch&) = delete;
    TransferWatch& operator=(const TransferWatch&) = delete;

    // Reports no more often than every this many bytes or this long, except the end.
    static constexpr long reportBytes = 256;
    static constexpr std::chrono::milliseconds reportPeriod{50};

private:
    static void OnFrame(void* context, bool sending, std::size_t done, std::size_t total);
    void Report(long done);

    std::string name_;
    long size_;
    bool sending_;
    bool watching_ = false;
    long reported_ = 0;
    std::chrono::steady_clock::time_point reportedAt_;
};

}  // namespace benchory
