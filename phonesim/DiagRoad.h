// Calibration mode's diagnostic port, plugged into the phone: the port of
// phonesim/diag, registered in the device map of this phone's runtime folder
// and driven by this phone's fault knobs. Beside the command frames it
// carries the NV and engine traffic, served from the phone's flash image.
#pragma once

#include <atomic>
#include <memory>

#include "CalibrationRoad.h"
#include "DiagHost.h"
#include "DiagPort.h"
#include "NvFlash.h"
#include "NvService.h"

namespace tavik::sim {

class DiagRoad final : public CalibrationRoad, private DiagHost {
public:
    explicit DiagRoad(PhoneServices& phone, DiagPortOptions options = {});
    ~DiagRoad() override;

    bool start(std::string* error) override;
    void stop() override;
    void faultsChanged() override;
    KeyValues status() const override;

    // The diagnostic port's knobs as the fault table holds them.
    static DiagFaults FaultsOf(const Faults& faults);
    // The NV and engine service's knobs as the fault table holds them.
    static nv::NvFaults NvFaultsOf(const Faults& faults);

private:
    void log(const std::string& line) override;
    void requestRestart() override;
    std::filesystem::path deviceMapRoot() const override;
    void setLinkMode(DiagLinkMode mode) override;
    DiagLinkMode linkMode() const override;

    PhoneServices& phone_;
    std::atomic<DiagLinkMode> linkMode_{DiagLinkMode::diagnostic};
    nv::ImageFlash flash_;
    nv::NvService service_;
    std::unique_ptr<DiagPort> port_;  // last: its thread uses the service
};

}  // namespace tavik::sim
