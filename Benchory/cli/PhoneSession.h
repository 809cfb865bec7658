// One phone served by one command: plain controls and the dialog's shell
// around them, with the link state set from the detection, so the command
// runs the very handlers the dialog runs. A fresh session per phone, so no
// record of one phone is ever written into the next.
#pragma once

#include "AuditRecord.h"
#include "CliOperator.h"
#include "DevicePrograms.h"
#include "PhoneFinder.h"
#include "PlainControls.h"
#include "Result.h"
#include "StationShell.h"

#include <string>
#include <vector>

namespace benchory::cli {

class PhoneSession {
public:
    PhoneSession(CliOperator& op, const Detection& phone);

    StationShell& shell() { return shell_; }
    PlainControls& controls() { return controls_; }
    CliOperator& op() { return op_; }
    const Detection& phone() const { return phone_; }
    PhoneRecords& records() { return shell_.records; }

    // The station states through the "Reset" handler; true when it reported
    // success. into.stations receives them, and on the diagnostic road
    // into.fsn the FSN of the record read with them.
    bool ReadStations(AuditIdentity& into);

    // FSN, BT address and IMEI through the "Read" handler. True when all
    // three were read; nvRead tells whether the NV part (FSN, address, and
    // with them the station words of the record) was.
    bool ReadIdentity(AuditIdentity& into, bool* nvRead = nullptr);

    // The six lists' states as "Done" / "To do", in table order.
    std::vector<std::pair<std::string, std::string>> ListStates() const;

    // lost when the phone no longer shows on its road, else failed.
    ExitCode Trouble() const;

    // Marks the result failed, or lost (saying so) when the phone has gone.
    void Fail(Result& result, const std::string& what) const;

private:
    // No timer runs: the command line looks for the phone itself.
    class IdleTimer : public DetectionTimer {
    public:
        void Start(std::uint32_t) override {}
        void Stop() override {}
    };

    CliOperator& op_;
    Detection phone_;
    PlainControls controls_;
    IdleTimer timer_;
    StationShell shell_;
};

// True when any of the messages reports a failure ("... error!",
// "... is invalid!").
bool AnyFailure(const std::vector<std::string>& messages);
bool Contains(const std::vector<std::string>& messages, const std::string& text);

// The identity as JSON: fsn, imei, btAddress (null when unknown) and the
// stations when known.
Json IdentityJson(const AuditIdentity& identity, bool withStations);

// Holds the program folder, where the remote road keeps its one flag file,
// for this process alone while it runs a command there: two command lines
// on one PC must not read each other's states. The same hold as the
// dialog's station reads and writes take, so it nests with theirs.
using ProgramFolderLock = benchory::ProgramFolderHold;

}  // namespace benchory::cli
