// One COM port, opened exclusively for one short exchange. The COM name is
// looked up in the device map; the port is a terminal set to raw 8N1.
#pragma once

#include "PortLink.h"

#include <filesystem>

namespace benchory {

class SerialPort final : public PortLink {
public:
    SerialPort();  // ports are looked up in DeviceMapRoot()
    explicit SerialPort(std::filesystem::path deviceMapRoot);
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Fails when the name is unknown, the node is no terminal, another opener
    // holds the port, the baud rate is not a standard one, or this object
    // already holds an open port.
    std::int32_t Open(const std::string& portName, std::uint32_t baudRate,
                      std::uint32_t receiveQueue, std::uint32_t transmitQueue) override;

    // A read returns when its count has come, 2 ms after the last byte once one
    // came, or after readTotalMs in total. 1 set, 0 failed (the port is closed).
    std::int32_t SetTimeouts(std::uint32_t readTotalMs);

    // Discards unsent output, then writes; waits until the bytes have left, for
    // at most count + 100 ms, and counts only what left in that time.
    std::int64_t Write(const void* buffer, std::size_t count) override;

    // One read as above, then discards whatever else is waiting.
    std::int64_t Read(void* buffer, std::size_t capacity) override;

    std::int32_t Close() override;

    bool IsOpen() const { return fd_ >= 0; }

private:
    void EndPort();  // after a failure: close without a result

    std::filesystem::path deviceMapRoot_;
    int fd_ = -1;
    std::uint32_t readIntervalMs_ = 0;
    std::uint32_t readTotalMs_ = 0;
    std::uint32_t writeMultiplierMs_ = 0;
    std::uint32_t writeConstantMs_ = 0;
};

}  // namespace benchory
