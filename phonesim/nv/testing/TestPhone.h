// A phone for the tests of the PC libraries: its diagnostic port on a real
// pseudo-terminal, registered in its own device map, with the NV service
// plugged in and a seeded flash image in a temporary folder of its own.
// Tests talk to it through PhoneUnderTest only, so that the emulator program
// can take its place without changing them.
#pragma once

#include "DiagHost.h"
#include "NvService.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavik::sim::nv::testing {

class PhoneUnderTest {
public:
    virtual ~PhoneUnderTest() = default;

    // The device map the phone's port is registered in, and its COM name.
    virtual std::filesystem::path deviceMapRoot() const = 0;
    virtual std::string comName() const = 0;

    virtual void setTatMode(bool on) = 0;
    virtual void setFaults(const NvFaults& faults) = 0;
    virtual void setLineFaults(const DiagFaults& faults) = 0;

    // Direct access to the phone's flash, behind the line's back.
    virtual std::vector<std::uint8_t> readFlash(std::uint32_t offset, std::size_t size) const = 0;
    virtual void writeFlash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) = 0;
};

// A set of knobs with one more turned: With(NvFaults{}, &NvFaults::dropLine, true).
template <typename Faults, typename T, typename V>
Faults With(Faults faults, T Faults::*knob, V value) {
    faults.*knob = value;
    return faults;
}

// The phone in this process, on a thread of its own.
std::unique_ptr<PhoneUnderTest> StartInProcessPhone(const std::string& comName = "COM7");

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tavik::sim::nv::testing
