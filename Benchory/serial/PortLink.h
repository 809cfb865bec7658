// The calls one exchange makes on a port. SerialPort is the real one; tests
// and other transports can stand in for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace benchory {

class PortLink {
public:
    virtual ~PortLink() = default;
    // 1 opened and configured, 0 failed.
    virtual std::int32_t Open(const std::string& portName, std::uint32_t baudRate,
                              std::uint32_t receiveQueue, std::uint32_t transmitQueue) = 0;
    // Bytes written, or -1 when the port failed (it is then closed).
    virtual std::int64_t Write(const void* buffer, std::size_t count) = 0;
    // Bytes received (0 when nothing came in time), or -1 when the port failed.
    virtual std::int64_t Read(void* buffer, std::size_t capacity) = 0;
    // Non-zero when an open port was closed.
    virtual std::int32_t Close() = 0;
};

}  // namespace benchory
