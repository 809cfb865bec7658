/*
 * Runs one phone's reads through the dialog's shell. Each read clears the controls it fills, notes
 * the operator's message count, runs a handler, and judges success only by the exact messages
 * shown since then. The values are then taken back from the plain controls and the shell's
 * records. When something goes wrong, Trouble looks for the phone again to class the outcome as
 * failed or lost.
 */
#include "PhoneSession.h"

#include "AuditJson.h"
#include "IdentityFormat.h"
#include "ProgramFolder.h"
#include "StationFlagFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace benchory::cli {

// shell_ takes controls_ and timer_ by reference, which works because both are declared before
// shell_ and so are constructed first.
PhoneSession::PhoneSession(CliOperator& op, const Detection& phone)
    : op_(op), phone_(phone), shell_(controls_, op, timer_) {
    FillStationCombos(controls_);
    shell_.auditWrites = false;  // the command line records each write itself
    // The link flags mirror the detection: only the road found is marked up, and a road of none
    // leaves both down.
    shell_.comPortName = phone.road == Road::diagnostic ? phone.port : "";
    shell_.comLinkUp = phone.road == Road::diagnostic ? 1 : 0;
    shell_.rapiLinkUp = phone.road == Road::remote ? 1 : 0;
}

std::vector<std::pair<std::string, std::string>> PhoneSession::ListStates() const {
    std::vector<std::pair<std::string, std::string>> states;
    for (const auto& station : stationTable)
        states.emplace_back(std::string(station.name),
                            controls_.Selection(station.listId) == listItemDone ? "Done" : "To do");
    return states;
}

bool PhoneSession::ReadStations(AuditIdentity& into) {
    // A read that fails leaves the lists as they were: start from none, so
    // stale states are never taken for the phone's.
    for (const auto& station : stationTable) controls_.Select(station.listId, -1);
    // Counting first means only this handler's messages are judged, not those of earlier commands.
    const std::size_t before = op_.messageCount();
    shell_.OnReset();
    const auto shown = op_.MessagesSince(before);
    // Each road reports success with its own line, and the match must be exact, trailing tab
    // included; on the remote road into.fsn is left as the caller had it.
    const bool ok = Contains(shown, phone_.road == Road::diagnostic ? "Reset FTM State ok!\t" : "Read FTM state ok!\t");
    if (!ok) return false;
    into.stations = ListStates();
    if (phone_.road == Road::diagnostic) into.fsn = FsnFromRecord(shell_.records);
    return true;
}

bool PhoneSession::ReadIdentity(AuditIdentity& into, bool* nvRead) {
    // Emptying the boxes first means a read that does not reach a box leaves it empty rather than
    // showing the previous phone's text.
    for (int id : {control::fsnBox, control::imeiBox, control::btAddrBox}) controls_.SetText(id, "");
    const std::size_t before = op_.messageCount();
    shell_.OnButton(control::read);
    const auto shown = op_.MessagesSince(before);
    const bool nvOk = Contains(shown, "Read FSN ok!\t");
    if (nvRead) *nvRead = nvOk;
    if (!nvOk) return false;
    into.fsn = controls_.GetText(control::fsnBox);
    into.btAddress = controls_.GetText(control::btAddrBox);
    // The record read with the FSN holds the station words too.
    std::vector<std::pair<std::string, std::string>> states;
    for (std::size_t i = 0; i < stationCount; ++i)
        states.emplace_back(std::string(stationTable[i].name),
                            IsDone(shell_.records.StationWord(StationId(i))) ? "Done" : "To do");
    into.stations = states;
    // A failure message after a good NV read still returns false, but into keeps the FSN, address
    // and stations already stored; only the IMEI is withheld.
    if (AnyFailure(shown)) return false;
    into.imei = controls_.GetText(control::imeiBox);
    return true;
}

// StillThere may wait up to three seconds on the diagnostic road for the phone to answer again.
ExitCode PhoneSession::Trouble() const { return StillThere(phone_) ? ExitCode::failed : ExitCode::lost; }

void PhoneSession::Fail(Result& result, const std::string& what) const {
    const ExitCode code = Trouble();
    result.Fail(code, code == ExitCode::lost ? "the phone went away: " + what : what);
}

bool AnyFailure(const std::vector<std::string>& messages) {
    for (const auto& m : messages)
        if (m.find("error!") != std::string::npos || m.find("invalid!") != std::string::npos) return true;
    return false;
}

bool Contains(const std::vector<std::string>& messages, const std::string& text) {
    for (const auto& m : messages)
        if (m == text) return true;
    return false;
}

Json IdentityJson(const AuditIdentity& identity, bool withStations) {
    // A field that is not text (an erased FSN) goes out as its exact bytes.
    auto text = [](const std::optional<std::string>& t) { return t ? AuditFieldJson(*t) : Json(nullptr); };
    Json j = Json::object();
    j["fsn"] = text(identity.fsn);
    j["imei"] = text(identity.imei);
    j["btAddress"] = text(identity.btAddress);
    if (withStations) {
        Json stations = Json::object();
        for (const auto& [name, state] : identity.stations) stations[name] = state;
        // An empty station list goes out as null, not as an empty object.
        j["stations"] = identity.stations.empty() ? Json(nullptr) : stations;
    }
    return j;
}

}  // namespace benchory::cli
