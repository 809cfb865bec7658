/*
 * Connects the phone to a diagnostic port. The constructor opens the phone's flash image, builds
 * the NV service over it, and creates the port with this object as its host and an NV frame
 * handler added. start and faultsChanged translate the phone's named fault knobs into the port's
 * and the service's knob structs. The port reports back through the private host methods, which
 * forward logging and restart requests to the phone and hold the link mode.
 */
#include "DiagRoad.h"

#include <cstdlib>
#include <utility>

#include "Faults.h"
#include "NvFrameHandler.h"
#include "NvLayout.h"

namespace tavik::sim {

DiagRoad::DiagRoad(PhoneServices& phone, DiagPortOptions options)
    : phone_(phone),
      flash_(phone.flashImagePath()),
      service_(flash_, nv::TatModeOf(*this),
               [this](const std::string& line) {
                   // Strips the "nv: " prefix because the source name is passed separately: "nv:
                   // ready" is logged as "ready" under "nv".
                   std::string_view text = line;
                   if (text.starts_with("nv: ")) text.remove_prefix(4);
                   phone_.log("nv", text);
               }),
      port_(std::make_unique<DiagPort>(static_cast<DiagHost&>(*this), std::move(options))) {
    port_->addHandler(std::make_unique<nv::NvFrameHandler>(service_));
}

// Resetting the port in the body ends it before service_ and flash_ are destroyed.
DiagRoad::~DiagRoad() { port_.reset(); }

bool DiagRoad::start(std::string* error) {
    linkMode_ = DiagLinkMode::diagnostic;  // every boot begins in diagnostic mode
    // Knobs are pushed before the port starts, so its first frames already see them.
    port_->setFaults(FaultsOf(phone_.faults()));
    service_.setFaults(NvFaultsOf(phone_.faults()));
    if (port_->start()) return true;
    // The port gives no reason of its own; its diag lines in the log say why.
    if (error) *error = "see the diag lines of the log";
    return false;
}

void DiagRoad::stop() { port_->stop(); }

void DiagRoad::faultsChanged() {
    port_->setFaults(FaultsOf(phone_.faults()));
    service_.setFaults(NvFaultsOf(phone_.faults()));
}

KeyValues DiagRoad::status() const {
    const DiagLinkMode mode = linkMode_;
    return {{"diag-port", port_->devicePath()},
            {"diag-link", mode == DiagLinkMode::tat         ? "tat"
                          : mode == DiagLinkMode::atCommand ? "at"
                                                            : "diagnostic"}};
}

DiagFaults DiagRoad::FaultsOf(const Faults& faults) {
    DiagFaults diag;
    diag.refuseTat = faults.value("refuse-tat") != 0;
    diag.refuseAt = faults.value("refuse-at") != 0;
    // A negative mode-byte leaves the struct's default, and 0 or above is taken as the byte.
    if (const auto mode = faults.value("mode-byte"); mode >= 0)
        diag.modeByte = static_cast<std::uint8_t>(mode);
    diag.noReply = faults.value("no-reply") != 0;
    diag.garbage = faults.value("garbage") != 0;
    diag.limitTo115200 = faults.value("pace-115200") != 0;
    return diag;
}

// The read-only-record knob's range in the fault table ends at this value.
static_assert(nv::downloadFlagRecord == 4);

nv::NvFaults DiagRoad::NvFaultsOf(const Faults& faults) {
    nv::NvFaults nvFaults;
    nvFaults.answerPingAfter = static_cast<int>(faults.value("ping-after"));
    nvFaults.failNvLink = faults.value("fail-nv-link") != 0;
    nvFaults.failNvTransfer = static_cast<int>(faults.value("fail-nv-transfer"));
    nvFaults.failEngineClose = faults.value("fail-engine-close") != 0;
    // Only a record above 0 is set; 0 or below leaves the default.
    if (const auto record = faults.value("read-only-record"); record > 0)
        nvFaults.readOnlyRecord = static_cast<std::uint8_t>(record);
    nvFaults.dropLine = faults.value("drop-line") != 0;
    return nvFaults;
}

void DiagRoad::log(const std::string& line) {
    std::string_view text = line;
    // "diag: port up" is logged as "port up" under the source "diag".
    if (text.starts_with("diag: ")) text.remove_prefix(6);
    phone_.log("diag", text);
}

void DiagRoad::requestRestart() { phone_.requestReboot(); }

std::filesystem::path DiagRoad::deviceMapRoot() const {
    // A device map named for Benchory wins, so that both sides meet there.
    if (const char* root = std::getenv("BENCHORY_DEVICEMAP"); root && *root) return root;
    return phone_.runtimeDir() / "devicemap";
}

// linkMode_ is atomic, so the mode can be set on one thread while status reads it on another.
void DiagRoad::setLinkMode(DiagLinkMode mode) { linkMode_ = mode; }

DiagLinkMode DiagRoad::linkMode() const { return linkMode_; }

std::unique_ptr<CalibrationRoad> MakeCalibrationRoad(PhoneServices& phone) {
    // This build always has a road, so neither overload returns nullptr.
    return std::make_unique<DiagRoad>(phone);
}

std::unique_ptr<CalibrationRoad> MakeCalibrationRoad(PhoneServices& phone, const std::string& valueName,
                                                     const std::string& comName) {
    return std::make_unique<DiagRoad>(phone, DiagPortOptions{valueName, comName});
}

}  // namespace tavik::sim
