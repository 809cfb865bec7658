/*
 * Finds diagnostic ports by scanning the device map's serial values for the QE_COM name prefix,
 * and runs the handshakes, the mode query and the restart. Each exchange gets a fresh PortLink
 * from a DiagContext, sends one 4-byte command frame and closes the port on every return path. The
 * context-free overloads use DiagContext::Default, which is SerialPort on the device map root, the
 * monotonic clock and a real sleep. Handshake deadlines are measured only through the context's
 * tick counter, so a test can drive time by itself.
 */
#include "DiagnosticPort.h"

#include "DeviceMap.h"
#include "DiagProtocol.h"
#include "SerialPort.h"

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>

namespace benchory {
namespace {

constexpr std::uint32_t diagBaudRate = 115200;
constexpr std::uint32_t diagQueueSize = 8192;
constexpr std::uint32_t modeQueryPauseMs = 500;
constexpr std::string_view diagValuePrefix = "\\Device\\QE_COM";

// Only ASCII A to Z are folded; every other byte is compared as it is.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return Lower(a) == Lower(b); });
}

std::uint32_t MonotonicTick() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Truncating to 32 bits makes the tick wrap about every 49.7 days; callers subtract ticks as
    // unsigned values, so the wrap does not disturb elapsed times.
    return std::uint32_t(std::uint64_t(ts.tv_sec) * 1000 + std::uint64_t(ts.tv_nsec) / 1'000'000);
}

void SleepMs(std::uint32_t ms) {
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1'000'000};
    // On an interruption nanosleep leaves the time still to sleep in ts, so the loop sleeps only
    // the remainder.
    while (::nanosleep(&ts, &ts) != 0) {
    }
}

bool OpenDiagPort(PortLink& port, const std::string& portName) {
    return port.Open(portName, diagBaudRate, diagQueueSize, diagQueueSize) != 0;
}

bool SendCommand(PortLink& port, std::uint16_t code) {
    auto frame = MakeCommandFrame(code);
    // True only when all 4 bytes are reported written; a short count or -1 is a failure.
    return port.Write(frame.data(), frame.size()) == std::int64_t(frame.size());
}

bool Handshake(const DiagContext& ctx, const std::string& portName, std::uint32_t seconds,
               const HandshakeTokens& tokens) {
    auto port = ctx.newPort();
    if (!OpenDiagPort(*port, portName)) return false;
    if (!SendCommand(*port, commandHandshake)) {
        port->Close();
        return false;
    }
    const std::uint32_t start = ctx.tickCount();
    // Computed in 64 bits and capped at INT32_MAX so the signed comparison below holds; for
    // example, 5 seconds gives 5000.
    const std::int32_t limit = std::int32_t(std::min<std::uint64_t>(std::uint64_t(seconds) * 1000, INT32_MAX));
    // The unsigned subtraction stays right across a tick wrap: start 0xFFFFFF00 and now 0x00000100
    // give 512.
    auto elapsed = [&] { return std::int32_t(ctx.tickCount() - start); };
    while (elapsed() < limit) {
        // Zeroed on each pass so that the text of a short read ends right after the bytes that
        // came in, because ScanHandshakeBlock stops at a zero byte.
        std::array<std::uint8_t, handshakeBlockSize> block{};
        // A read that times out with nothing returns 0, leaving an all-zero block that
        // ScanHandshakeBlock reads as keepWaiting.
        if (port->Read(block.data(), block.size()) < 0) {
            // The port is gone; nothing can come before the deadline, so wait
            // it out without spinning on reads that fail at once.
            std::int32_t left = limit - elapsed();
            if (left > 0) ctx.sleep(std::uint32_t(left));
            continue;
        }
        switch (ScanHandshakeBlock(block, tokens)) {
        case HandshakeStep::succeeded:
            port->Close();
            return true;
        case HandshakeStep::sendAnswer:
            // The answer's write result is ignored; the loop keeps waiting for the success token
            // until the deadline.
            port->Write(&tokens.answer, 1);
            break;
        case HandshakeStep::keepWaiting:
            break;
        }
    }
    port->Close();
    return false;
}

}  // namespace

DiagContext DiagContext::ForDeviceMap(const std::filesystem::path& deviceMapRoot) {
    // The path is captured by value, so each newPort call builds a SerialPort on that same root.
    return {[deviceMapRoot] { return std::make_unique<SerialPort>(deviceMapRoot); }, MonotonicTick,
            SleepMs};
}

DiagContext DiagContext::Default() { return ForDeviceMap(devicemap::DeviceMapRoot()); }

std::int32_t FindDiagnosticPort(std::string& portName) {
    return FindDiagnosticPort(devicemap::DeviceMapRoot(), portName);
}

std::int32_t FindDiagnosticPort(const std::filesystem::path& deviceMapRoot, std::string& portName) {
    auto key = devicemap::SerialCommKey::Open(deviceMapRoot);
    if (!key) return 0;
    // The first match in enumeration order wins; the loop ends only on a match or on a non-success
    // status, which returns 0.
    for (std::size_t index = 0;; ++index) {
        auto value = key->EnumValue(index, devicemap::valueNameBufferSize, devicemap::valueDataBufferSize);
        if (value.status != devicemap::EnumStatus::success) return 0;
        if (StartsWithNoCase(value.name, diagValuePrefix)) {
            portName = value.data;
            return 1;
        }
    }
}

std::vector<std::string> ListDiagnosticPorts() {
    std::vector<std::string> ports;
    auto key = devicemap::SerialCommKey::Open(devicemap::DeviceMapRoot());
    if (!key) return ports;
    for (std::size_t index = 0;; ++index) {
        auto value = key->EnumValue(index);
        if (value.status != devicemap::EnumStatus::success) break;
        if (StartsWithNoCase(value.name, diagValuePrefix)) ports.push_back(value.data);
    }
    return ports;
}

bool FindPinnedDiagnosticPort(std::string_view pinned, std::string& portName) {
    for (const auto& listed : ListDiagnosticPorts()) {
        // The equal sizes together with the case-blind prefix test make a whole-name match: "com7"
        // matches "COM7" but not "COM70".
        if (listed.size() == pinned.size() && StartsWithNoCase(listed, pinned)) {
            portName = listed;
            return true;
        }
    }
    return false;
}

bool EnterTatMode(const std::string& portName, std::uint32_t seconds) {
    return EnterTatMode(DiagContext::Default(), portName, seconds);
}

bool EnterTatMode(const DiagContext& context, const std::string& portName, std::uint32_t seconds) {
    return Handshake(context, portName, seconds, tatHandshake);
}

bool EnterAtCmdMode(const std::string& portName, std::uint32_t seconds) {
    return EnterAtCmdMode(DiagContext::Default(), portName, seconds);
}

bool EnterAtCmdMode(const DiagContext& context, const std::string& portName, std::uint32_t seconds) {
    return Handshake(context, portName, seconds, atCmdHandshake);
}

bool QueryPhoneMode(const std::string& portName, std::uint8_t& mode) {
    return QueryPhoneMode(DiagContext::Default(), portName, mode);
}

bool QueryPhoneMode(const DiagContext& context, const std::string& portName, std::uint8_t& mode) {
    // Every query first waits 500 ms before it opens the port.
    context.sleep(modeQueryPauseMs);
    auto port = context.newPort();
    if (!OpenDiagPort(*port, portName)) return false;
    if (!SendCommand(*port, commandModeQuery)) {
        port->Close();
        return false;
    }
    std::array<std::uint8_t, modeReplySize> reply{};
    std::int64_t n = port->Read(reply.data(), reply.size());
    // Only a read of exactly 5 bytes is parsed. A time-out, a short read or -1 fails and leaves
    // mode untouched.
    auto parsed = n == std::int64_t(reply.size()) ? ParseModeReply(reply) : std::nullopt;
    port->Close();
    if (!parsed) return false;
    mode = *parsed;
    return true;
}

bool RestartPhone(const std::string& portName) {
    return RestartPhone(DiagContext::Default(), portName);
}

bool RestartPhone(const DiagContext& context, const std::string& portName) {
    auto port = context.newPort();
    if (!OpenDiagPort(*port, portName)) return false;
    // The port is closed whether or not the send succeeded; only the send decides the result.
    bool sent = SendCommand(*port, commandRestart);
    port->Close();
    return sent;
}

}  // namespace benchory
