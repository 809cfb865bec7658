// The phone's answers to NV and engine requests: reads and writes of its
// records in flash, and the engine connection, which only works while the
// phone is in TAT mode. One request's payload in, one reply's payload out;
// framing and the line are NvFrameHandler's.
#pragma once

#include "FrameCodec.h"
#include "Messages.h"
#include "NvFlash.h"
#include "NvLayout.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavik::sim::nv {

// Fault knobs; the emulator's control interface sets them.
struct NvFaults {
    int answerPingAfter = 0;                    // the first N pings of each engine connection answer "not ready"
    bool failNvLink = false;                    // NV connections are refused
    int failNvTransfer = 0;                     // the N-th transfer of each NV connection fails (0: none)
    bool failEngineClose = false;               // the engine close is answered with a failure
    std::optional<std::uint8_t> readOnlyRecord; // NV record id (or downloadFlagRecord) whose writes are refused
    bool dropLine = false;                      // every read or write is cut off in the middle
};

struct NvAnswer {
    std::vector<std::uint8_t> reply;  // empty: nothing is sent
    // The line dies in the middle of this reply: only its first half goes
    // out, and a write that was cut is not applied.
    bool cut = false;
};

class NvService {
public:
    using TatMode = std::function<bool()>;
    using Log = std::function<void(const std::string&)>;

    NvService(NvFlash& flash, TatMode inTatMode, Log log);

    NvAnswer answer(std::span<const std::uint8_t> payload);
    // The answer to a frame that arrived garbled.
    NvAnswer answerGarbled(diagframe::FrameError error);

    void setFaults(const NvFaults& faults);
    NvFaults faults() const;

private:
    using Request = diagframe::Request;
    using Reply = diagframe::Reply;
    using Status = diagframe::Status;

    Reply nvOpen(const Request& r);
    Reply nvClose(const Request& r);
    Reply nvRead(const Request& r, const NvFaults& f);
    Reply nvWrite(const Request& r, const NvFaults& f);
    Reply nvWriteParam(const Request& r, const NvFaults& f);
    Reply engineOpen(const Request& r);
    Reply engineClose(const Request& r, const NvFaults& f);
    Reply enginePing(const Request& r, const NvFaults& f);
    Reply engineRead(const Request& r);
    Reply engineWrite(const Request& r);

    // A reply to r with its opcode and sequence; the status is ok.
    Reply acknowledge(const Request& r);
    // The record at place read into a reply, or written from the request.
    Reply readPlace(const Request& r, const RecordPlace& place, const std::string& what);
    Reply writePlace(const Request& r, const RecordPlace& place, const std::string& what);
    Reply refuse(const Request& r, Status status, const std::string& why);
    bool nvTransferFails(const NvFaults& f);
    std::optional<Status> engineGate(const Request& r);

    NvFlash& flash_;
    TatMode inTatMode_;
    Log log_;
    mutable std::mutex mutex_;  // faults_ only: the service itself runs on the line's thread
    NvFaults faults_;

    bool nvOpen_ = false;
    int nvTransfers_ = 0;
    bool engineOpen_ = false;
    int pings_ = 0;
};

}  // namespace tavik::sim::nv
