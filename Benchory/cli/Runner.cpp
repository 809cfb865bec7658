/*
 * Drives a run: each round checks the road and the audit log, waits for a phone, runs the command
 * in a PhoneSession, and returns a Result carrying the operator's messages. Serve does one round,
 * or loops in repeat mode, reporting each served phone with a sequence number and waiting for it
 * to be unplugged before the next. A stop signal only sets stopRequested. The wait for a phone,
 * the wait for it to go and the loop all read that flag, so a command already under way finishes.
 */
#include "Runner.h"

#include "AuditLog.h"

#include <csignal>

namespace benchory::cli {

// Written only by OnStopSignal; an atomic store is usable from a signal handler.
std::atomic<bool> stopRequested{false};

namespace {

// The handler only stores the flag and resets the two signals. A first Ctrl-C lets the current
// phone finish; a second one meets the default action and ends the process.
void OnStopSignal(int) {
    stopRequested.store(true);
    // A second signal ends the program at once.
    std::signal(SIGINT, SIG_DFL);
    // Resetting both signals means that a SIGINT followed by a SIGTERM also ends the process.
    std::signal(SIGTERM, SIG_DFL);
}

// The roads both the command and the operator accept; nothing when they
// have none in common.
std::optional<RoadFilter> Combine(RoadFilter command, RoadFilter asked) {
    // For example, a command that takes any road, asked for remote, gets remote; a diagnostic-only
    // command, asked for any, gets diagnostic; a diagnostic command asked for remote gets nothing
    // and is refused.
    if (command == RoadFilter::any) return asked;
    if (asked == RoadFilter::any || asked == command) return command;
    return std::nullopt;
}

// The refusals that need no phone come before the wait, so nothing is looked for when the outcome
// is already known. stoppedWaiting tells Serve that the wait ended on a stop signal instead of a
// finding.
Result ServeOne(const RunSettings& settings, CliOperator& op, const CommandFn& command, bool& stoppedWaiting) {
    Result result;
    stoppedWaiting = false;
    const auto filter = Combine(settings.traits.roads, settings.road);
    if (!filter) {
        result.Fail(ExitCode::refused, "this command does not work on the road asked for");
        return result;
    }
    if (settings.traits.writes) {
        // A write that could not be recorded is not made at all.
        std::string error;
        // Checked before the wait, so that a write command never touches a phone it could not
        // record.
        if (!CheckAuditLogWritable(&error)) {
            result.Fail(ExitCode::auditFailed, "the audit log cannot be written, so nothing is written to the phone: " + error);
            return result;
        }
    }
    // With a time-out of 0 ms this is a single look; with no time-out it waits until a phone
    // appears or a stop is requested.
    const Detection phone = WaitForPhone(*filter, settings.timeout, stopRequested);
    // The phone is kept even when it is unusable, so the report can name its road and port; with
    // no road, road and port stay null.
    if (phone.road != Road::none) result.phone = phone;
    // A usable phone on a road the command does not accept, for example remote for identity get,
    // also takes this branch.
    if (!phone.usable() || !Accepts(*filter, phone.road)) {
        // Read here rather than earlier, so only a wait that found nothing counts as stopped.
        stoppedWaiting = stopRequested.load();
        if (!phone.heldBy.empty()) {
            // Two processes never drive one port: the other keeps it.
            result.Fail(ExitCode::failed, phone.port + " is in use by " + phone.heldBy);
        } else if (phone.road == Road::diagnostic && !phone.modeAnswered && !StillThere(phone)) {
            // Unplugged between being listed and answering the mode query: no
            // phone was there to fail.
            result.Fail(ExitCode::notFound, "the phone on " + phone.port + " went away before it answered");
        } else if (phone.road == Road::diagnostic && !phone.usable()) {
            // The dialog shows this and enables nothing.
            op.ShowMessage(phone.modeMessage());
            // The mode message is shown before the failure is recorded, so it lands in the
            // result's messages.
            result.Fail(ExitCode::failed, "the phone on " + phone.port + " is not in calibration mode");
        } else if (phone.road == Road::remote) {
            result.Fail(ExitCode::notFound,
                        "this command needs the phone in calibration mode on its diagnostic port; "
                        "it answers only on the remote API");
        } else if (phone.road == Road::diagnostic) {
            result.Fail(ExitCode::notFound, "this command needs the phone on the remote API; it shows only its diagnostic port");
        } else if (PinnedPort()) {
            result.Fail(ExitCode::notFound, "no phone found on " + *PinnedPort());
        } else {
            result.Fail(ExitCode::notFound, "no phone found");
        }
        // For status and wait an unusable phone is still worth describing, so mode and usable
        // appear next to the error.
        if (settings.command == "status" || settings.command == "wait") DescribePhone(phone, result);
    } else {
        // The remote road keeps its flag file in the program folder.
        std::optional<ProgramFolderLock> lock;
        // The lock is declared before the session, so it is taken first and released only after
        // the session has been destroyed.
        if (phone.road == Road::remote) lock.emplace();
        PhoneSession session(op, phone);
        command(session, result);
    }
    // The operator persists across rounds, so its messages are moved into this result and cleared,
    // keeping each phone's messages separate.
    result.messages = op.messages();
    op.ClearMessages();
    return result;
}

}  // namespace

// SA_RESTART lets system calls interrupted by the signal resume instead of failing with EINTR in
// the middle of a phone operation.
void InstallStopHandlers() {
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// A sequence of 0 means a single result with no numbering; repeat mode passes 1, 2, ... for each
// served phone.
void Report(const RunSettings& settings, const Result& result, int sequence) {
    if (settings.json) {
        Json j = ResultJson(settings.command, result);
        if (sequence > 0) j["sequence"] = sequence;
        // A compact single line; invalid UTF-8 from a phone becomes U+FFFD instead of making dump
        // throw.
        std::fprintf(settings.out, "%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        std::fflush(settings.out);
        return;
    }
    if (sequence > 0) std::fprintf(settings.out, "--- phone %d ---\n", sequence);
    PrintResult(settings.out, settings.err, settings.command, result);
}

// Repeat mode returns the worst outcome by Severity over every phone served; a run that served
// none returns notFound.
ExitCode Serve(const RunSettings& settings, CliOperator& op, const CommandFn& command) {
    if (!settings.repeat) {
        bool stopped = false;
        Result result = ServeOne(settings, op, command, stopped);
        Report(settings, result, 0);
        return result.code;
    }
    ExitCode worst = ExitCode::ok;
    int served = 0;
    while (!stopRequested.load()) {
        bool stopped = false;
        Result result = ServeOne(settings, op, command, stopped);
        // A stop during the wait ends the run without reporting an empty result.
        if (stopped) break;
        // A time-out while waiting for the next phone ends the run.
        if (result.code == ExitCode::notFound && result.phone.road == Road::none) {
            // The time-out is reported only when no phone was served, so a line script still gets
            // one result.
            if (served == 0) Report(settings, result, 0);
            break;
        }
        ++served;
        Report(settings, result, served);
        if (Severity(result.code) > Severity(worst)) worst = result.code;
        // These outcomes come before any phone work and would repeat for every later phone, so the
        // loop ends.
        if (result.code == ExitCode::refused || result.code == ExitCode::auditFailed) break;
        if (settings.count > 0 && served >= settings.count) break;
        if (!settings.json) {
            std::fputs("waiting for the phone to be unplugged ...\n", settings.err);
            std::fflush(settings.err);
        }
        // The next round starts only once this phone is gone, so the same phone is not served
        // twice; false means the wait was stopped.
        if (!WaitUntilGone(std::nullopt, stopRequested)) break;
    }
    if (served == 0) return ExitCode::notFound;
    return worst;
}

}  // namespace benchory::cli
