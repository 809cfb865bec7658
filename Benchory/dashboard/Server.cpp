/*
 * Wires the dashboard's HTTP routes onto an httplib server. Every request first passes a
 * pre-routing gate that allows only GET and HEAD and, when accounts are set, checks the
 * Authorization header. Each data route is a page function wrapped by WithDatabase, which leases a
 * pooled connection, hands its Queries to the function and turns a false return into a 503
 * carrying the error text. Page functions validate parameters, run queries and answer with JSON
 * under /api/ or with HTML otherwise, either a whole page or only its main part. One DayCache,
 * shared by both throughput routes, keeps past days' hourly counts between requests.
 */
#include "Server.h"

#include "Assets.h"
#include "DayCache.h"
#include "Params.h"
#include "Render.h"

#include <httplib.h>

#include <algorithm>
#include <memory>

namespace benchory::dashboard {

namespace {

// Only this server's own origin is allowed, and script-src lacks 'unsafe-inline', so the page's
// script and style must come from the /static routes below rather than inline.
constexpr const char* contentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

constexpr int recordLimitDefault = 200;
constexpr int recordLimitMax = 1000;
constexpr int spanDaysMax = 31;
// textLimit caps the host, operation and message filters; phoneLimit matches the phone form's
// maxlength.
constexpr std::size_t textLimit = 512;
constexpr std::size_t phoneLimit = 64;

// rfind at position 0 is a prefix test; "/api" without the trailing slash is treated as a page.
bool WantsJson(const httplib::Request& req) { return req.path.rfind("/api/", 0) == 0; }

// Error bodies follow the route: a JSON object with an "error" key for the API, one line of plain
// text for pages.
void Fail(const httplib::Request& req, httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    if (WantsJson(req))
        res.set_content(JsonText({{"error", message}}), "application/json");
    else
        res.set_content(message + "\n", "text/plain; charset=utf-8");
}

// A page, or only its main content when the page script refreshes it.
void Page(const httplib::Request& req, httplib::Response& res, const std::string& title, const std::string& active,
          const std::string& content) {
    // The same URL yields a full page or a bare fragment depending on X-Benchory-Part, so Vary
    // names that header and no-store keeps caches from reusing either form.
    res.set_header("Cache-Control", "no-store");
    res.set_header("Vary", "X-Benchory-Part");
    if (req.get_header_value("X-Benchory-Part") == "1")
        res.set_content(content, "text/html; charset=utf-8");
    else
        res.set_content(HtmlPage(title, active, content), "text/html; charset=utf-8");
}

void Json(httplib::Response& res, const nlohmann::json& value) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(JsonText(value), "application/json");
}

// Runs a handler with a lent connection; 503 when the database is away.
template <typename Handler>
httplib::Server::Handler WithDatabase(ConnectionPool& pool, Handler handler) {
    // pool is captured by reference and must outlive the server; the handler is copied into the
    // returned function.
    return [&pool, handler](const httplib::Request& req, httplib::Response& res) {
        std::string error;
        // The lease lives until this lambda returns, so the connection goes back after the
        // response is built, on every path out.
        auto lease = pool.Take(&error);
        if (!lease) return Fail(req, res, 503, error);
        Queries q = lease->queries();
        // Handlers return false only when a query failed; a handler that has already answered 400
        // returns true, so a 503 does not replace its answer.
        if (!handler(q, req, res, &error)) Fail(req, res, 503, error);
    };
}

// The first bad parameter's message, if any.
std::string FirstError(std::initializer_list<const Checked*> checks) {
    // Checks are read in the order given, so the first bad parameter in the list decides the
    // message.
    for (const Checked* c : checks)
        if (!c->error.empty()) return c->error;
    return "";
}

bool LinePage(long silentLimit, Queries& q, const httplib::Request& req, httplib::Response& res, std::string* error) {
    LineNow line;
    if (!q.Line(silentLimit, line, error)) return false;
    if (WantsJson(req))
        Json(res, LineNowJson(line));
    else
        Page(req, res, "Line now", "/", LineNowHtml(line));
    return true;
}

// Day by day: whole past days from the cache when it has them, today always
// from the database.
bool PhonesPerHour(Queries& q, DayCache& cache, const std::string& today, const std::string& first, int days,
                   Throughput& out, std::string* error) {
    out.from = first;
    out.hours = 24 * days;
    out.perStation.clear();
    // YYYY-MM-DD strings compare in date order, so day < today picks out whole past days for the
    // cache. Today and any later day are always queried and never stored, because their counts can
    // still grow.
    for (int d = 0; d < days; ++d) {
        const std::string day = AddDays(first, d);
        std::optional<DayCache::PerStation> counts;
        if (day < today) counts = cache.Get(day);
        if (!counts) {
            Throughput one;
            if (!q.PhonesPerHour(day, 24, one, error)) return false;
            counts = std::move(one.perStation);
            if (day < today) cache.Put(day, *counts);
        }
        for (const auto& [host, hours] : *counts) {
            // A station first seen on a later day gets a zero-filled vector of out.hours. Each
            // day's 24 counts are copied at offset 24 * d, so in a week where the station first
            // appears at d = 2 its hours land in slots 48 to 71 and the earlier slots stay 0.
            auto& all = out.perStation[host];
            all.resize(std::size_t(out.hours), 0);
            std::copy(hours.begin(), hours.end(), all.begin() + 24 * d);
        }
    }
    return true;
}

bool ThroughputPage(DayCache& cache, Queries& q, const httplib::Request& req, httplib::Response& res,
                    std::string* error) {
    std::string today;
    // Today is read first because it is both the default day and the cut-off for caching.
    if (!q.Today(today, error)) return false;
    const Checked day = Day(req.params, "day", today);
    const Checked span = OneOf(req.params, "span", {"day", "week"}, "day");
    // The comma expression sends the 400 and then returns true, marking the request as answered.
    if (auto bad = FirstError({&day, &span}); !bad.empty()) return Fail(req, res, 400, bad), true;
    Throughput t;
    // "week" asks for 7 days (168 hours); the only other accepted value gives one day.
    if (!PhonesPerHour(q, cache, today, day.value, span.value == "week" ? 7 : 1, t, error)) return false;
    if (WantsJson(req))
        Json(res, ThroughputJson(t));
    else
        Page(req, res, "Throughput", "/throughput", ThroughputHtml(t, {day.value, span.value, ""}));
    return true;
}

// from and until (excluded) as days; until defaults to the day after from.
bool Span(Queries& q, const httplib::Request& req, httplib::Response& res, std::string& from, std::string& until,
          std::string* error) {
    std::string today;
    if (!q.Today(today, error)) return false;
    // On bad input Span sends a 400 itself and returns true with from left empty, which is how
    // callers tell that apart from success; false still means a database failure.
    const Checked f = Day(req.params, "from", today);
    if (!f.error.empty()) return Fail(req, res, 400, f.error), true;
    const Checked u = Day(req.params, "until", AddDays(f.value, 1));
    if (!u.error.empty()) return Fail(req, res, 400, u.error), true;
    // until must fall after from and at most spanDaysMax days after it: from plus 1 is the
    // shortest span, from plus 31 the longest, and until equal to from is refused.
    if (u.value <= f.value || u.value > AddDays(f.value, spanDaysMax))
        return Fail(req, res, 400, "'until' must be 1 to " + std::to_string(spanDaysMax) + " days after 'from'"), true;
    from = f.value;
    until = u.value;
    return true;
}

bool FailuresPage(Queries& q, const httplib::Request& req, httplib::Response& res, std::string* error) {
    std::string from, until;
    if (!Span(q, req, res, from, until, error)) return false;
    if (from.empty()) return true;  // answered 400
    Failures f;
    if (!q.FailureGroups(from, until, f, error)) return false;
    if (WantsJson(req))
        Json(res, FailuresJson(f));
    else
        Page(req, res, "Failures", "/failures", FailuresHtml(f));
    return true;
}

bool RecordsPage(Queries& q, const httplib::Request& req, httplib::Response& res, std::string* error) {
    RecordFilter filter;
    if (!Span(q, req, res, filter.from, filter.until, error)) return false;
    // Same test as in FailuresPage: an empty from means Span has already answered 400.
    if (filter.from.empty()) return true;
    const Checked limit = Integer(req.params, "limit", 1, recordLimitMax, recordLimitDefault);
    const Checked outcome = OneOf(req.params, "outcome", {"ok", "failed", "lost", "pending", "any"}, "any");
    if (auto bad = FirstError({&limit, &outcome}); !bad.empty()) return Fail(req, res, 400, bad), true;
    std::string bad;
    // stoi relies on Integer having accepted the value within 1 to recordLimitMax.
    filter.limit = std::stoi(limit.value);
    // "any" leaves the outcome filter empty, which matches every outcome.
    if (outcome.value != "any") filter.outcome = outcome.value;
    // Each Text check runs only while bad is still empty, so the first failing field's message is
    // kept.
    filter.host = Text(req.params, "host", textLimit, &bad);
    if (bad.empty()) filter.operation = Text(req.params, "operation", textLimit, &bad);
    if (bad.empty()) filter.message = Text(req.params, "message", textLimit, &bad);
    if (!bad.empty()) return Fail(req, res, 400, bad), true;
    RecordList list;
    if (!q.Records(filter, list, error)) return false;
    if (WantsJson(req))
        Json(res, RecordsJson(list));
    else
        Page(req, res, "Records", "/failures",
             RecordsHtml("Records from " + filter.from + " until " + filter.until, list));
    return true;
}

bool PhonePage(Queries& q, const httplib::Request& req, httplib::Response& res, std::string* error) {
    std::string bad;
    const auto phone = Text(req.params, "q", phoneLimit, &bad);
    const Checked limit = Integer(req.params, "limit", 1, recordLimitMax, recordLimitDefault);
    // The limit's error is used only when the phone text was fine, so the first problem is
    // reported.
    if (bad.empty()) bad = limit.error;
    if (!bad.empty()) return Fail(req, res, 400, bad), true;
    RecordList history;
    // The history query runs only for non-empty search text; otherwise history stays empty and the
    // page shows just the form.
    if (phone && !phone->empty() && !q.PhoneHistory(*phone, std::stoi(limit.value), history, error)) return false;
    if (WantsJson(req)) {
        // The API, unlike the page, refuses a request without search text.
        if (!phone || phone->empty()) return Fail(req, res, 400, "'q' (an IMEI, FSN or BT address) is needed"), true;
        Json(res, RecordsJson(history));
    } else {
        Page(req, res, "Phone", "/phone", PhoneHtml({"", "", phone.value_or("")}, history));
    }
    return true;
}

}  // namespace

bool IsLocalAddress(const std::string& address) {
    if (address == "localhost" || address == "::1") return true;
    return address.rfind("127.", 0) == 0 && address.find_first_not_of("0123456789.") == std::string::npos;
}

void InstallRoutes(httplib::Server& server, ConnectionPool& pool, ServerOptions& options) {
    // These headers are added to every response, including errors and static files.
    server.set_default_headers({{"Content-Security-Policy", contentSecurityPolicy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"},
                                {"Referrer-Policy", "no-referrer"}});
    // Request bodies are capped at 4096 bytes; no route here reads one.
    server.set_payload_max_length(4096);
    // Nothing here writes: every method but GET and HEAD is refused, and
    // with accounts set nothing answers before the password is right.
    server.set_pre_routing_handler([&options](const httplib::Request& req, httplib::Response& res) {
        // The method is tested before credentials, so a POST gets 405 even without a password.
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
            res.set_content("only GET and HEAD are served\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        // When accounts is set, every route, static files included, needs a matching Authorization
        // header; the 401 with WWW-Authenticate makes browsers ask for Basic credentials.
        if (options.accounts && !options.accounts->Check(req.get_header_value("Authorization"))) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"Benchory line\", charset=\"UTF-8\"");
            res.set_content("a user name and password are needed\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Unhandled lets httplib go on to the routes registered below.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Whatever httplib itself refuses (an unknown method, a bad request line)
    // gets the same answer shape.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // A body that is already set, such as the 401 text or a Fail message, is kept; only empty
        // ones get the status number.
        if (res.body.empty())
            res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
    });

    // The limit is copied once here, so later changes to options.silentLimitSeconds do not reach
    // the line pages, while the gate above reads options.accounts on each request.
    const long silent = options.silentLimitSeconds;
    auto line = [silent](Queries& q, const httplib::Request& req, httplib::Response& res, std::string* error) {
        return LinePage(silent, q, req, res, error);
    };
    // Each data route is registered under a page path and an /api/ path; WantsJson tells them
    // apart inside the same handler.
    for (const char* path : {"/", "/api/line"}) server.Get(path, WithDatabase(pool, line));
    // The shared_ptr is copied into the lambda, and WithDatabase copies that lambda again for each
    // path, so both throughput routes share one cache that lives as long as their handlers.
    auto cache = std::make_shared<DayCache>();
    auto throughput = [cache](Queries& q, const httplib::Request& req, httplib::Response& res, std::string* error) {
        return ThroughputPage(*cache, q, req, res, error);
    };
    for (const char* path : {"/throughput", "/api/throughput"}) server.Get(path, WithDatabase(pool, throughput));
    for (const char* path : {"/failures", "/api/failures"}) server.Get(path, WithDatabase(pool, FailuresPage));
    for (const char* path : {"/records", "/api/records"}) server.Get(path, WithDatabase(pool, RecordsPage));
    for (const char* path : {"/phone", "/api/phone"}) server.Get(path, WithDatabase(pool, PhonePage));
    server.Get("/static/dashboard.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(dashboardScript), "text/javascript; charset=utf-8");
    });
    server.Get("/static/dashboard.css", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(dashboardStyle), "text/css; charset=utf-8");
    });
}

}  // namespace benchory::dashboard
