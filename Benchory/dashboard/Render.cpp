/*
 * Turns the dashboard's query results into output: HTML fragments for each page, an inline SVG
 * line chart for throughput, and JSON objects for the API. Each page function builds its rows by
 * joining strings. Every database string passes through Html, and link parts also pass through
 * UrlComponent, while numbers go in via Num unescaped. HtmlPage wraps any fragment in the shared
 * shell with navigation, stylesheet and script. Small helpers in the unnamed namespace shorten
 * timestamps, phrase durations and build the four count cells shared by the line table and its
 * JSON twin. JsonText is where a JSON value becomes the text that is sent.
 */
#include "Render.h"

#include "Escape.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace benchory::dashboard {

namespace {

std::string Num(long n) { return std::to_string(n); }

// "2024-05-01T12:34:56.789Z" -> "2024-05-01 12:34:56"
std::string ShortTime(const std::string& iso) {
    // substr never throws at position 0, so a string shorter than 19 characters comes back whole
    // and an empty one stays empty; the 'T' is swapped only when it sits at the date/time
    // boundary.
    std::string t = iso.substr(0, 19);
    if (t.size() > 10 && t[10] == 'T') t[10] = ' ';
    return t;
}

// Each unit is truncated, not rounded: 90 gives "90 s", 150 gives "2 min", 7199 gives "119 min",
// 7200 gives "2 h" and 172800 gives "2 days". Negative input falls into the seconds branch.
std::string Duration(long seconds) {
    if (seconds < 120) return Num(seconds) + " s";
    if (seconds < 7200) return Num(seconds / 60) + " min";
    if (seconds < 172800) return Num(seconds / 3600) + " h";
    return Num(seconds / 86400) + " days";
}

// Always four cells in the order phones, ok, failed, lost, matching the four sub-headings under
// each group in LineNowHtml; the values are numbers, so nothing needs escaping.
std::string CountsCells(const WriteCounts& c) {
    return "<td class=\"num\">" + Num(c.phones) + "</td><td class=\"num ok\">" + Num(c.ok) +
           "</td><td class=\"num failed\">" + Num(c.failed) + "</td><td class=\"num lost\">" + Num(c.lost) + "</td>";
}

// What is known of the phone in a record: after the write, else before.
std::string Known(const std::optional<std::string>& after, const std::optional<std::string>& before) {
    // An engaged after value wins even when it is an empty string; only a missing one falls back
    // to before.
    if (after) return *after;
    if (before) return *before;
    return "";
}

std::string Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    // The separator is added only once out has content, giving "a = 1, b = 2"; the result is plain
    // text and the caller escapes it.
    for (const auto& [name, value] : pairs) out += (out.empty() ? "" : ", ") + name + " = " + value;
    return out;
}

nlohmann::json CountsJson(const WriteCounts& c) {
    return {{"phones", c.phones}, {"ok", c.ok}, {"failed", c.failed}, {"lost", c.lost}};
}

// A fixed palette; the station's place in the sorted list picks its colour.
constexpr const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                   "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

}  // namespace

// Only content goes in unescaped, so callers must pass finished HTML; the title is escaped here.
std::string HtmlPage(const std::string& title, const std::string& active, const std::string& content) {
    std::string nav;
    for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
             {"/", "Line now"}, {"/throughput", "Throughput"}, {"/failures", "Failures"}, {"/phone", "Phone"}}) {
        // The link whose path equals active gets class "active"; an active value outside these
        // four paths marks none.
        nav += "<a href=\"" + path + "\"" + (path == active ? " class=\"active\"" : "") + ">" + name + "</a>";
    }
    // The content sits inside main with id "content", the same fragment that Page in the server
    // returns alone when the request carries X-Benchory-Part: 1.
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" + Html(title) + " - Benchory line</title>"
           "<link rel=\"stylesheet\" href=\"/static/dashboard.css\">"
           "<script src=\"/static/dashboard.js\" defer></script></head>"
           "<body><header><h1>Benchory line</h1><nav>" + nav + "</nav>"
           "<span id=\"refreshed\"></span></header>"
           "<main id=\"content\" data-refresh=\"5000\">" + content + "</main></body></html>\n";
}

std::string LineNowHtml(const LineNow& line) {
    std::string rows;
    for (const auto& s : line.stations) {
        // A limit of zero or less turns the flag off; otherwise a station is silent only when
        // strictly over the limit, e.g. limit 600 and 900 seconds since its last record gives the
        // silent class and "silent for 15 min".
        const bool silent = line.silentLimitSeconds > 0 && s.silentSeconds > line.silentLimitSeconds;
        rows += std::string("<tr") + (silent ? " class=\"silent\"" : "") + "><td class=\"station\">" + Html(s.host) +
                "</td>" + CountsCells(s.lastHour) + CountsCells(s.today) + "<td>" + Html(ShortTime(s.lastRecord)) +
                "</td><td>" + (silent ? "<span class=\"warning\">silent for " + Duration(s.silentSeconds) + "</span>"
                                      : std::string()) +
                "</td></tr>";
    }
    // colspan 11 spans the station, four last-hour cells, four today cells, the last record and
    // the warning column.
    if (rows.empty()) rows = "<tr><td colspan=\"11\">No station has sent a record yet.</td></tr>";
    return "<h2>The line now</h2><p class=\"note\">Database time " + Html(ShortTime(line.now)) +
           " UTC. A station is flagged when silent for more than " + Duration(line.silentLimitSeconds) +
           ". Lost counts writes whose phone went away and writes left unfinished.</p>"
           "<table id=\"line\"><thead><tr><th rowspan=\"2\">Station</th><th colspan=\"4\">Last hour</th>"
           "<th colspan=\"4\">Today (UTC)</th><th rowspan=\"2\">Last record</th><th rowspan=\"2\"></th></tr>"
           "<tr><th>Phones</th><th>OK</th><th>Failed</th><th>Lost</th><th>Phones</th><th>OK</th><th>Failed</th>"
           "<th>Lost</th></tr></thead><tbody>" + rows + "</tbody></table>";
}

std::string ThroughputSvg(const Throughput& t) {
    // With these margins the plot area is 830 by 260 units inside the 900 by 320 view box.
    constexpr int width = 900, height = 320, left = 50, right = 20, top = 20, bottom = 40;
    const int plotW = width - left - right, plotH = height - top - bottom;
    // Starting at 1 keeps y from dividing by zero and draws an all-zero span as flat lines on the
    // bottom axis.
    long peak = 1;
    for (const auto& [host, counts] : t.perStation)
        for (long c : counts) peak = std::max(peak, c);
    // Clamped so that x never divides by zero when hours is 0 or 1.
    const int hours = std::max(t.hours, 1);
    // The first hour lands on the left edge and the last on the right: with 24 hours, i = 23 gives
    // 50 + 23 * 830 / 23 = 880, which is width minus right. A single hour is centred.
    auto x = [&](int i) { return left + (hours == 1 ? plotW / 2 : i * plotW / (hours - 1)); };
    // Zero maps to the bottom of the plot (280) and peak to its top (20); integer division
    // truncates the values between.
    auto y = [&](long v) { return top + plotH - int(v * plotH / peak); };

    std::string svg = "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + Num(width) + " " +
                      Num(height) + "\" role=\"img\" aria-label=\"Phones per hour and station\">";
    // Axes and a few grid lines with their values.
    for (int g = 0; g <= 4; ++g) {
        // Five grid lines at 0, a quarter, a half, three quarters and all of peak, truncated: peak
        // 10 gives 0, 2, 5, 7 and 10.
        const long v = peak * g / 4;
        svg += "<line class=\"grid\" x1=\"" + Num(left) + "\" x2=\"" + Num(width - right) + "\" y1=\"" + Num(y(v)) +
               "\" y2=\"" + Num(y(v)) + "\"/><text class=\"axis\" x=\"" + Num(left - 6) + "\" y=\"" + Num(y(v) + 4) +
               "\" text-anchor=\"end\">" + Num(v) + "</text>";
    }
    // A day is labelled every three hours (0:00 to 21:00); a span over 48 hours is labelled once
    // per day as "day 1", "day 2" and so on.
    const int step = hours > 48 ? 24 : 3;
    for (int i = 0; i < hours; i += step) {
        const std::string label = hours > 48 ? "day " + Num(i / 24 + 1) : Num(i) + ":00";
        svg += "<text class=\"axis\" x=\"" + Num(x(i)) + "\" y=\"" + Num(height - bottom + 16) +
               "\" text-anchor=\"middle\">" + label + "</text>";
    }
    int n = 0;
    for (const auto& [host, counts] : t.perStation) {
        // The colour follows the station's position in perStation's iteration order and wraps
        // after ten, so the eleventh station shares the first one's colour.
        const std::string colour = colours[n % std::size(colours)];
        std::string points;
        // Stops at whichever is shorter, hours or the station's counts, so a short vector draws a
        // shorter line rather than reading past its end.
        for (int i = 0; i < hours && i < int(counts.size()); ++i)
            points += (i ? " " : "") + Num(x(i)) + "," + Num(y(counts[std::size_t(i)]));
        svg += "<polyline class=\"series\" fill=\"none\" stroke-width=\"2\" stroke=\"" + colour + "\" points=\"" +
               points + "\"><title>" + Html(host) + "</title></polyline>";
        // Legend entries sit 150 units apart along the bottom edge, one per station, in the same
        // order and colour as the lines.
        svg += "<rect x=\"" + Num(left + 10 + n * 150) + "\" y=\"" + Num(height - 14) +
               "\" width=\"10\" height=\"10\" fill=\"" + colour + "\"/><text class=\"legend\" x=\"" +
               Num(left + 24 + n * 150) + "\" y=\"" + Num(height - 5) + "\">" + Html(host) + "</text>";
        ++n;
    }
    return svg + "</svg>";
}

std::string ThroughputHtml(const Throughput& t, const PageQuery& q) {
    std::string table = "<table id=\"throughput\"><thead><tr><th>Station</th><th>Phones</th><th>Busiest hour</th>"
                        "</tr></thead><tbody>";
    for (const auto& [host, counts] : t.perStation) {
        long total = 0, best = 0;
        // best is the station's highest single-hour count, shown as the busiest hour.
        for (long c : counts) total += c, best = std::max(best, c);
        table += "<tr><td class=\"station\">" + Html(host) + "</td><td class=\"num\">" + Num(total) +
                 "</td><td class=\"num\">" + Num(best) + "</td></tr>";
    }
    if (t.perStation.empty()) table += "<tr><td colspan=\"3\">No phones in this span.</td></tr>";
    table += "</tbody></table>";
    // Any span other than "week" selects the one-day option.
    const bool week = q.span == "week";
    // The date field and the note show t.from, the day actually queried, rather than the raw
    // request text.
    return "<h2>Phones per hour</h2><form method=\"get\" action=\"/throughput\">"
           "<label>From <input type=\"date\" name=\"day\" value=\"" + Html(t.from) + "\"></label> "
           "<label>Span <select name=\"span\"><option value=\"day\"" + (week ? "" : " selected") +
           ">one day</option><option value=\"week\"" + (week ? " selected" : "") +
           ">one week</option></select></label> <button type=\"submit\">Show</button></form>"
           "<p class=\"note\">" + Html(t.from) + ", " + Num(t.hours) + " hours from 00:00 UTC.</p>" +
           ThroughputSvg(t) + table;
}

std::string FailuresHtml(const Failures& f) {
    // By kind (operation, outcome, message), then by station.
    std::map<std::tuple<std::string, std::string, std::string>, long> kinds;
    std::map<std::pair<std::string, std::string>, long> stations;
    // kinds sums counts across stations, and stations sums across operations and messages: groups
    // (A, write, failed, timeout, 3) and (B, write, failed, timeout, 2) make one kind row of 5 and
    // station rows A/failed 3 and B/failed 2. Both maps iterate in sorted key order.
    for (const auto& g : f.groups) {
        kinds[{g.operation, g.outcome, g.message}] += g.count;
        stations[{g.host, g.outcome}] += g.count;
    }
    // Appended to every count link so that the record list opens on the same days as this page; it
    // starts with '&' because it always follows other parameters.
    const std::string span = "&from=" + UrlComponent(f.from) + "&until=" + UrlComponent(f.until);
    std::string byKind;
    for (const auto& [kind, count] : kinds) {
        const auto& [operation, outcome, message] = kind;
        const std::string link = "/records?operation=" + UrlComponent(operation) + "&outcome=" +
                                 UrlComponent(outcome) + "&message=" + UrlComponent(message) + span;
        // Each part is URL-encoded when the link is built, and the whole link is HTML-escaped
        // again when placed in href, so '&' becomes "&amp;" inside the attribute. Any outcome
        // other than "lost" gets the failed style.
        byKind += "<tr><td>" + Html(operation) + "</td><td class=\"" + (outcome == "lost" ? "lost" : "failed") +
                  "\">" + Html(outcome) + "</td><td class=\"message\">" + Html(message) +
                  "</td><td class=\"num\"><a href=\"" + Html(link) + "\">" + Num(count) + "</a></td></tr>";
    }
    std::string byStation;
    for (const auto& [key, count] : stations) {
        const std::string link = "/records?host=" + UrlComponent(key.first) + "&outcome=" + UrlComponent(key.second) + span;
        byStation += "<tr><td class=\"station\">" + Html(key.first) + "</td><td>" + Html(key.second) +
                     "</td><td class=\"num\"><a href=\"" + Html(link) + "\">" + Num(count) + "</a></td></tr>";
    }
    // Each colspan matches its table's column count: four for kinds, three for stations.
    if (byKind.empty()) byKind = "<tr><td colspan=\"4\">No failed writes in this span.</td></tr>";
    if (byStation.empty()) byStation = "<tr><td colspan=\"3\">No failed writes in this span.</td></tr>";
    return "<h2>Failures</h2><form method=\"get\" action=\"/failures\"><label>From <input type=\"date\" name=\"from\" "
           "value=\"" + Html(f.from) + "\"></label> <label>until <input type=\"date\" name=\"until\" value=\"" +
           Html(f.until) + "\"></label> <button type=\"submit\">Show</button></form>"
           "<h3>By kind</h3><table id=\"failure-kinds\"><thead><tr><th>Operation</th><th>Outcome</th>"
           "<th>Last message</th><th>Writes</th></tr></thead><tbody>" + byKind + "</tbody></table>"
           "<h3>By station</h3><table id=\"failure-stations\"><thead><tr><th>Station</th><th>Outcome</th>"
           "<th>Writes</th></tr></thead><tbody>" + byStation + "</tbody></table>";
}

std::string RecordsTable(const RecordList& list) {
    std::string rows;
    for (const auto& r : list.records) {
        std::string messages;
        // Each message goes in its own div, so several messages stack within one cell.
        for (const auto& m : r.messages) messages += "<div>" + Html(m) + "</div>";
        // The outcome text serves both as an extra class on the row and as the visible cell text;
        // only the cell copy is escaped.
        const std::string outcome(AuditOutcomeText(r.outcome));
        rows += "<tr class=\"record " + outcome + "\"><td>" + Html(ShortTime(r.time)) + "</td><td class=\"station\">" +
                Html(r.host) + "</td><td>" + Html(r.operation) + "</td><td class=\"fsn\">" +
                Html(Known(r.after.fsn, r.before.fsn)) + "</td><td class=\"imei\">" +
                Html(Known(r.after.imei, r.before.imei)) + "</td><td>" +
                Html(Known(r.after.btAddress, r.before.btAddress)) + "</td><td class=\"written\">" +
                Html(Pairs(r.written)) + "</td><td class=\"outcome\">" + Html(outcome) +
                "</td><td class=\"message\">" + messages + "</td></tr>";
    }
    // colspan 9 covers every column in the header below.
    if (rows.empty()) rows = "<tr><td colspan=\"9\">No records.</td></tr>";
    std::string note;
    // Both notes can appear together; the unreadable note shows only when its count is non-zero.
    if (list.truncated) note += "<p class=\"note\">Only the first records are shown.</p>";
    if (list.unreadable) note += "<p class=\"note\">" + Num(list.unreadable) + " records could not be read.</p>";
    return "<table class=\"records\"><thead><tr><th>Time (UTC)</th><th>Station</th><th>Operation</th><th>FSN</th>"
           "<th>IMEI</th><th>BT address</th><th>Written</th><th>Outcome</th><th>Messages</th></tr></thead><tbody>" +
           rows + "</tbody></table>" + note;
}

std::string RecordsHtml(const std::string& heading, const RecordList& list) {
    return "<h2>" + Html(heading) + "</h2>" + RecordsTable(list);
}

std::string PhoneHtml(const PageQuery& q, const RecordList& history) {
    // maxlength 64 matches the server's phoneLimit for the q parameter.
    std::string out = "<h2>One phone</h2><form method=\"get\" action=\"/phone\"><label>IMEI, FSN or BT address "
                      "<input type=\"search\" name=\"q\" maxlength=\"64\" value=\"" + Html(q.phone) +
                      "\"></label> <button type=\"submit\">Find</button></form>";
    // With no search text only the form is returned, and history is not rendered.
    if (q.phone.empty()) return out;
    out += "<p class=\"note\">History of <span id=\"phone\">" + Html(q.phone) + "</span>, oldest first.</p>";
    return out + "<div id=\"history\">" + RecordsTable(history) + "</div>";
}

nlohmann::json LineNowJson(const LineNow& line) {
    nlohmann::json stations = nlohmann::json::array();
    // The same rule as in LineNowHtml decides silent, so the JSON flag and the HTML highlight
    // agree.
    for (const auto& s : line.stations)
        stations.push_back({{"station", s.host},
                            {"lastHour", CountsJson(s.lastHour)},
                            {"today", CountsJson(s.today)},
                            {"lastRecord", s.lastRecord},
                            {"silentSeconds", s.silentSeconds},
                            {"silent", line.silentLimitSeconds > 0 && s.silentSeconds > line.silentLimitSeconds}});
    return {{"now", line.now}, {"silentLimitSeconds", line.silentLimitSeconds}, {"stations", stations}};
}

nlohmann::json ThroughputJson(const Throughput& t) {
    nlohmann::json stations = nlohmann::json::object();
    // Keys are station names, each holding its per-hour counts array as it is, one entry per hour
    // of the span.
    for (const auto& [host, counts] : t.perStation) stations[host] = counts;
    return {{"from", t.from}, {"hours", t.hours}, {"phonesPerHour", stations}};
}

nlohmann::json FailuresJson(const Failures& f) {
    nlohmann::json groups = nlohmann::json::array();
    // Unlike FailuresHtml, the groups go out unaggregated, one object per station, operation,
    // outcome and message.
    for (const auto& g : f.groups)
        groups.push_back({{"station", g.host},
                          {"operation", g.operation},
                          {"outcome", g.outcome},
                          {"message", g.message},
                          {"count", g.count}});
    return {{"from", f.from}, {"until", f.until}, {"groups", groups}};
}

nlohmann::json RecordsJson(const RecordList& list) {
    nlohmann::json records = nlohmann::json::array();
    // Each record's JSON text is parsed back into a value, so it nests as an object in the array
    // rather than as a quoted string.
    for (const auto& r : list.records) records.push_back(nlohmann::json::parse(AuditRecordToJson(r)));
    return {{"records", records}, {"unreadable", list.unreadable}, {"truncated", list.truncated}};
}

std::string JsonText(const nlohmann::json& value) {
    // Output is compact (indent -1) with no ASCII escaping; with the replace handler, invalid
    // UTF-8 bytes become U+FFFD instead of making dump throw a type_error.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace benchory::dashboard
