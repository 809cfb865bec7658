// stations get | set: the "Reset" and "Set" buttons of the station page.
#include "Commands.h"

namespace benchory::cli {

namespace {

Json StatesJson(const std::vector<std::pair<std::string, std::string>>& states) {
    Json j = Json::object();
    for (const auto& [name, state] : states) j[name] = state;
    return j;
}

std::string Hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

void RunStationsGet(PhoneSession& session, Result& result) {
    AuditIdentity read;
    if (!session.ReadStations(read)) {
        session.Fail(result, "the station states could not be read");
        return;
    }
    result.data["stations"] = StatesJson(read.stations);
    if (session.phone().road == Road::diagnostic) result.data["ftmFlag"] = Hex32(session.records().ftmFlag);
}

void RunStationsSet(PhoneSession& session, const CommandInput& input, Result& result) {
    // The write sends whole records: read them first, so that what the
    // command does not set goes back as the phone has it.
    AuditIdentity before;
    if (!session.ReadStations(before)) {
        session.Fail(result, "the station states could not be read first; nothing was written");
        return;
    }
    for (const auto& a : input.stations)
        session.controls().Select(stationTable[std::size_t(a.station)].listId, a.done ? listItemDone : listItemToDo);
    const auto wanted = session.ListStates();
    AuditRecord record;
    record.operation = "stations set";
    record.written = wanted;
    record.before = before;
    if (!RecordPending(session, result, record)) return;

    const std::size_t shownBefore = session.op().messageCount();
    session.shell().OnSet();
    const auto shown = session.op().MessagesSince(shownBefore);
    const bool written =
        Contains(shown, session.phone().road == Road::diagnostic ? "Set FTM State ok!\t" : "Reset FTM state ok!\t");

    AuditIdentity after;
    bool verified = false;
    if (written) {
        if (session.phone().road == Road::remote) {
            // On this road the write itself read the states back through the
            // phone's program and the lists now show what the phone holds.
            after.stations = session.ListStates();
            verified = after.stations == wanted;
        } else {
            verified = session.ReadStations(after) && after.stations == wanted;
        }
    }
    if (!written) {
        session.Fail(result, "the station states were not written");
    } else if (after.stations.empty()) {
        session.Fail(result, "the station states could not be read back after the write");
    } else if (!verified) {
        result.Fail(ExitCode::failed, "the phone holds other station states than were written");
    }
    result.data["stations"] = after.stations.empty() ? Json(nullptr) : StatesJson(after.stations);
    if (session.phone().road == Road::diagnostic) result.data["ftmFlag"] = Hex32(session.records().ftmFlag);
    result.data["before"] = StatesJson(before.stations);

    record.after = after;
    RecordWrite(session, result, std::move(record));
}

}  // namespace benchory::cli
