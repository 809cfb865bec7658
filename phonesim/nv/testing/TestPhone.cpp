/*
 * Runs a phone inside the test process. A temporary folder holds its device map root and a flash
 * image, which is created and seeded with fresh records. An NvService works over that image, and a
 * DiagPort carries the NvFrameHandler. Tests switch TAT mode, set the service's and the line's
 * fault knobs, and read or write flash by opening the same image file directly, bypassing the
 * service. The members must be initialised in declaration order because each path is derived from
 * folder_.
 */
#include "TestPhone.h"

#include "DiagPort.h"
#include "NvFrameHandler.h"
#include "NvFlash.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace tavik::sim::nv::testing {
namespace {

// Keeps every log line in memory so that a failing test can print them. The log lines are guarded
// by a mutex and the link mode is atomic, so the test's thread and the thread the service runs on
// can both use the host.
class Host final : public DiagHost {
public:
    explicit Host(std::filesystem::path root) : root_(std::move(root)) {}
    void log(const std::string& line) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    void requestRestart() override {}
    std::filesystem::path deviceMapRoot() const override { return root_; }
    void setLinkMode(DiagLinkMode mode) override { mode_ = mode; }
    DiagLinkMode linkMode() const override { return mode_; }

    void dump() const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_) std::cerr << "  phone: " << l << '\n';
    }

private:
    std::filesystem::path root_;
    std::atomic<DiagLinkMode> mode_{DiagLinkMode::diagnostic};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class InProcessPhone final : public PhoneUnderTest {
public:
    // The initialiser list follows declaration order, so folder_ exists before any path is built
    // from it. The image is created before SeedFreshRecords writes through flash_. The handler is
    // added before the port starts.
    explicit InProcessPhone(const std::string& comName)
        : comName_(comName),
          host_(folder_.path() / "devicemap"),
          flash_(folder_.path() / "flash.img"),
          service_(flash_, TatModeOf(host_), [this](const std::string& line) { host_.log(line); }),
          port_(host_, DiagPortOptions{"\\Device\\QE_COM0", comName}) {
        std::string error;
        ce::FlashImage image(folder_.path() / "flash.img");
        if (!image.create(ce::FlashImage::defaultSize, &error) || !SeedFreshRecords(flash_, &error))
            throw std::runtime_error("test phone flash: " + error);
        port_.addHandler(std::make_unique<NvFrameHandler>(service_));
        if (!port_.start()) {
            // The collected log is printed before throwing, since it is the only record of why the
            // port failed to start.
            host_.dump();
            throw std::runtime_error("test phone: the diagnostic port did not start");
        }
    }
    ~InProcessPhone() override {
        // The port is stopped before any member is destroyed. The log is printed whenever the
        // variable is set, whatever its value.
        port_.stop();
        // What the phone logged helps to read a failed test.
        if (std::getenv("TAVIK_TEST_PHONE_LOG")) host_.dump();
    }

    std::filesystem::path deviceMapRoot() const override { return host_.deviceMapRoot(); }
    std::string comName() const override { return comName_; }
    void setTatMode(bool on) override { host_.setLinkMode(on ? DiagLinkMode::tat : DiagLinkMode::diagnostic); }
    void setFaults(const NvFaults& faults) override { service_.setFaults(faults); }
    void setLineFaults(const DiagFaults& faults) override { port_.setFaults(faults); }

    // Each call opens its own FlashImage on the file, so the test sees the bytes as they are
    // stored, not a view through the service. A failed read throws.
    std::vector<std::uint8_t> readFlash(std::uint32_t offset, std::size_t size) const override {
        std::vector<std::uint8_t> bytes(size);
        std::string error;
        if (!ce::FlashImage(folder_.path() / "flash.img").read(offset, bytes, &error))
            throw std::runtime_error("test phone flash: " + error);
        return bytes;
    }
    // Lets a test prepare or corrupt records behind the phone's back. A failed write throws.
    void writeFlash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) override {
        std::string error;
        if (!ce::FlashImage(folder_.path() / "flash.img").write(offset, bytes, &error))
            throw std::runtime_error("test phone flash: " + error);
    }

private:
    // Declared first, so it is created first and removed last, after the port and the flash have
    // let go of its files.
    TempFolder folder_;
    std::string comName_;
    Host host_;
    ImageFlash flash_;
    NvService service_;
    DiagPort port_;
};

}  // namespace

std::unique_ptr<PhoneUnderTest> StartInProcessPhone(const std::string& comName) {
    return std::make_unique<InProcessPhone>(comName);
}

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-nv-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in pattern in place, so pattern then holds the created folder's
    // path. On failure, errno's text goes into the exception.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // Errors are collected into ec and ignored, so removal never throws from the destructor.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace tavik::sim::nv::testing
