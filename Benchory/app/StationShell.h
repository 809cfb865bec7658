// The heart of the main dialog without its widgets: the link state, the
// one-second detection tick, the page switch, start-up and close-down, and the
// routing of each button to its operation. The Qt dialog and the tests drive
// it through the dialog-control, operator and timer interfaces.
#pragma once

#include "AuditRecord.h"
#include "DialogControls.h"
#include "MessageTap.h"
#include "Operator.h"
#include "PhoneRecords.h"
#include "StepProgress.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace benchory {

// Control identifiers the shell itself addresses.
namespace control {
inline constexpr int read = 1000, write = 1001;
inline constexpr int backupImei = 1002, restoreImei = 1003, backupAdc = 1004, restoreAdc = 1005;
inline constexpr int backupRadio = 1006, restoreRadio = 1007;
inline constexpr int fsnBox = 1011, imeiBox = 1012, btAddrBox = 1013;
inline constexpr int setTatMode = 1014, setAtCmdMode = 1015;
inline constexpr int set = 1019, reset = 1020;
inline constexpr int tab = 1034, factoryMode = 1035, comPortLabel = 1036, downloadMode = 1037;
inline constexpr int first = 1000, last = 1038;
}  // namespace control

// Timer 2 of the dialog: the detection tick's period.
class DetectionTimer {
public:
    virtual ~DetectionTimer() = default;
    virtual void Start(std::uint32_t periodMs) = 0;
    virtual void Stop() = 0;
};

class StationShell {
public:
    static constexpr std::uint32_t detectionPeriodMs = 1000;
    static constexpr std::uint8_t calibrationMode = 0xC0;

    StationShell(DialogControls& dialog, Operator& op, DetectionTimer& timer);

    // Start-up once the widgets exist: the engine, the station lists, every
    // control disabled, timer 2 started.
    void Start();

    // Close-down: the engine's trace files of the program folder deleted, the
    // engine stopped, the remote connection released.
    void CloseDown();

    // One tick of timer 2: find the phone on either road and follow it.
    void DetectionTick();

    // The tab control's selection changed to page k.
    void PageSwitch(int k);

    void EnableAllControls(bool enable);

    // A click on button id.
    void OnButton(int id);

    // First contact on each road.
    void OnCalibrationContact();
    void OnRemoteContact();

    // Buttons that choose their road: "Set", "Reset", "Factory Mode", "Download Mode".
    void OnSet();
    void OnReset();
    void OnFactoryMode();
    // True when the download flag was written (the phone then restarts).
    bool OnDownloadMode();

    // Link state, written only by the detection tick.
    std::string comPortName;
    std::int32_t comLinkUp = 0;
    std::int32_t rapiLinkUp = 0;

    // The phone's records as last read or set.
    PhoneRecords records;

    // Each detection event in words, for a console front end ("port COM7 found", ...).
    std::function<void(const std::string&)> onEvent;

    DialogControls& dialog() { return dialog_; }
    Operator& op() { return op_; }

    // With a COM name: only that diagnostic port is the phone's, and the
    // remote API is not looked at (several dialogs serve several phones).
    std::optional<std::string> pinnedPort;

    // Where the audit records of this dialog's writes go; empty: the default log.
    std::string auditLogPath;
    // Off for a front end that records the writes it makes itself, with what
    // it reads back from the phone (the command line).
    bool auditWrites = true;

private:
    void Report(const std::string& event);
    bool FindPort(std::string& port) const;
    void Step(const std::string& name) { ReportStep(name); }

    DialogControls& dialog_;
    // The audit of the write buttons (DialogAudit.cpp): a pending record is
    // appended before anything is sent (false: it could not be, the operator
    // is told and nothing is sent), the outcome after; a record that cannot
    // be stored is told to the operator.
    bool BeginAudit(int id);
    void EndAudit(int id, bool downloadWritten);
    bool AppendPending(int id);
    // "Reset" or "Read" run with what they read kept as the phone's values
    // last read; forgotten at each contact, since another phone may be there.
    void ReadAndNote(int id);
    void NoteRead(int id);
    void ForgetReads();

    AuditRecord pending_;
    bool pendingStored_ = false;
    std::optional<AuditReading> lastRead_;

    MessageTap op_;
    DetectionTimer& timer_;
};

// True when the phone's remote-API side answers: the probe file is found, or
// else a fresh connection succeeds within 1000 ms.
bool ProbeRemoteDevice();

}  // namespace benchory
