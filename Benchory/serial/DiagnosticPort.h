// Finding the phone's diagnostic port, and the four exchanges Benchory makes
// on it itself. Each exchange opens the port, does its work and closes it
// again before it returns, so the NV library and the engine can open it next.
#pragma once

#include "PortLink.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace benchory {

// What the exchanges use of the outside world; tests replace parts of it.
struct DiagContext {
    std::function<std::unique_ptr<PortLink>()> newPort;
    std::function<std::uint32_t()> tickCount;   // milliseconds, wraps at 2^32
    std::function<void(std::uint32_t)> sleep;   // milliseconds

    // SerialPort on the given device map, the monotonic clock, a real sleep.
    static DiagContext ForDeviceMap(const std::filesystem::path& deviceMapRoot);
    static DiagContext Default();  // ForDeviceMap(DeviceMapRoot())
};

// The data of the first value, in enumeration order, whose name begins with
// "\Device\QE_COM" in any letter case. 1 found (portName set), 0 not found
// (portName untouched); a value too long for the enumeration buffers ends the
// search.
std::int32_t FindDiagnosticPort(std::string& portName);
std::int32_t FindDiagnosticPort(const std::filesystem::path& deviceMapRoot, std::string& portName);

// Every diagnostic port of the device map, in enumeration order: the data of
// each value whose name begins with "\Device\QE_COM" in any letter case.
std::vector<std::string> ListDiagnosticPorts();

// The pinned COM name, compared without regard to letter case, while the
// device map lists it among the diagnostic ports (portName set to the listed
// spelling).
bool FindPinnedDiagnosticPort(std::string_view pinned, std::string& portName);

// True when the phone completed the TAT handshake within the given seconds.
bool EnterTatMode(const std::string& portName, std::uint32_t seconds);
bool EnterTatMode(const DiagContext& context, const std::string& portName, std::uint32_t seconds);

// True when the phone answered "+UP" within the given seconds.
bool EnterAtCmdMode(const std::string& portName, std::uint32_t seconds);
bool EnterAtCmdMode(const DiagContext& context, const std::string& portName, std::uint32_t seconds);

// True with mode set when a well-formed mode reply came; mode untouched otherwise.
bool QueryPhoneMode(const std::string& portName, std::uint8_t& mode);
bool QueryPhoneMode(const DiagContext& context, const std::string& portName, std::uint8_t& mode);

// True when all 4 bytes of the restart command were written; nothing is read.
bool RestartPhone(const std::string& portName);
bool RestartPhone(const DiagContext& context, const std::string& portName);

}  // namespace benchory
