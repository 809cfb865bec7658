// The pages, the chart and the API answers built from hostile values: every
// value is text where it lands, never markup, and the JSON reads back as the
// same value.
#include "Render.h"

#include <gtest/gtest.h>

namespace {

using namespace benchory::dashboard;

// The value opens a script tag, ends both kinds of quote and carries SQL text. escaped is its
// start as every page must show it, with < > " ' replaced by entities.
const std::string hostile = "<script>document.title='x'</script>\"'; DROP TABLE benchory_audit; --";
const std::string escaped = "&lt;script&gt;document.title=&#39;x&#39;&lt;/script&gt;&quot;&#39;; DROP TABLE";

// The hostile value goes into the host, a written field, after.fsn and a message, so each text
// column of a record is exercised.
benchory::AuditRecord Record() {
    benchory::AuditRecord r;
    r.time = "2024-05-01T12:00:00.000Z";
    r.host = hostile;
    r.operation = "identity set";
    r.written = {{"fsn", hostile}};
    r.after.fsn = hostile;
    r.outcome = benchory::AuditOutcome::failed;
    r.messages = {hostile};
    return r;
}

// No markup from the value: neither its tag nor an attribute it could end.
void ExpectOnlyText(const std::string& html) {
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    // 'x' with its apostrophes can appear only if the apostrophes were left unescaped.
    EXPECT_EQ(html.find("'x'"), std::string::npos) << html;
    // A raw double quote followed by an apostrophe could end an attribute value.
    EXPECT_EQ(html.find("\"'"), std::string::npos) << html;
    // Requiring the escaped form means a page that dropped the value would not pass.
    EXPECT_NE(html.find(escaped), std::string::npos) << html;
}

TEST(Render, HostileValuesAreTextOnEveryPage) {
    LineNow line;
    line.silentLimitSeconds = 60;
    // The last field is 3600, past the 60 limit, so this row also goes through the silent-station
    // markup.
    line.stations.push_back({hostile, {1, 1, 0, 0}, {2, 1, 1, 0}, "2024-05-01T12:00:00.000Z", 3600});
    Throughput t;
    t.from = "2024-05-01";
    // The hostile name is a throughput key with 24 counts of 3, so it reaches both the table and
    // the chart.
    t.perStation[hostile] = std::vector<long>(24, 3);
    Failures f{"2024-05-01", "2024-05-02", {{hostile, hostile, "failed", hostile, 4}}};
    RecordList list;
    list.records.push_back(Record());

    struct Page {
        const char* name;
        std::string html;
    };
    // Each renderer gets the value in the place it shows text: station, failure fields, record
    // fields, the phone search and the page title.
    const Page pages[] = {
        {"line now", LineNowHtml(line)},
        {"throughput", ThroughputHtml(t, {"2024-05-01", "day", ""})},
        {"chart", ThroughputSvg(t)},
        {"failures", FailuresHtml(f)},
        {"records", RecordsHtml("Records", list)},
        {"phone", PhoneHtml({"", "", hostile}, list)},
        {"page title", HtmlPage(hostile, "/", "")},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        ExpectOnlyText(page.html);
    }
}

// Link values are percent-encoded (space %20, & %26, quote %22), and the & between parameters
// becomes &amp; inside the attribute. The count 4 is the link text. Both the operation-grouped
// link and the host-grouped link carry the from/until range.
TEST(Render, FailureCountsLinkToTheirRecordsWithTheValuesEncoded) {
    Failures f{"2024-05-01", "2024-05-02", {{"line-1", "identity set", "failed", "a&b \"c\"", 4}}};
    const std::string html = FailuresHtml(f);
    EXPECT_NE(html.find("href=\"/records?operation=identity%20set&amp;outcome=failed&amp;message=a%26b%20%22c%22"
                        "&amp;from=2024-05-01&amp;until=2024-05-02\">4</a>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("href=\"/records?host=line-1&amp;outcome=failed&amp;from=2024-05-01&amp;until=2024-05-02\">4<"),
              std::string::npos)
        << html;
}

// A station is silent only when its age is strictly past the limit. Here 601 against 600 is
// flagged and 600 is not, and the HTML row class and the JSON "silent" field agree.
TEST(Render, SilentStationIsFlaggedOnlyPastTheLimit) {
    LineNow line;
    line.silentLimitSeconds = 600;
    line.stations.push_back({"quiet", {}, {}, "2024-05-01T12:00:00.000Z", 601});
    line.stations.push_back({"busy", {}, {}, "2024-05-01T12:00:00.000Z", 600});
    const std::string html = LineNowHtml(line);
    EXPECT_NE(html.find("<tr class=\"silent\"><td class=\"station\">quiet</td>"), std::string::npos) << html;
    EXPECT_NE(html.find("<tr><td class=\"station\">busy</td>"), std::string::npos) << html;
    const auto json = LineNowJson(line);
    EXPECT_EQ(json["stations"][0]["silent"], true);
    EXPECT_EQ(json["stations"][1]["silent"], false);
}

// The JSON text is parsed back. Hostile text returns exactly, and a field made only of 0xFF bytes
// comes back as an object with "erased" true.
TEST(Render, JsonCarriesHostileAndBinaryValuesExactlyOrAsHex) {
    RecordList list;
    list.records.push_back(Record());
    auto erased = Record();
    erased.host = std::string("line-\xff", 6);
    erased.after.fsn = std::string(4, '\xff');
    list.records.push_back(erased);
    const auto back = nlohmann::json::parse(JsonText(RecordsJson(list)));
    EXPECT_EQ(back["records"][0]["host"], hostile);
    EXPECT_EQ(back["records"][0]["after"]["fsn"], hostile);
    EXPECT_EQ(back["records"][1]["after"]["fsn"]["erased"], true);
    // A name that is not UTF-8 still gives valid JSON.
    Failures f{"2024-05-01", "2024-05-02", {{std::string("line-\xff", 6), "op", "failed", "", 1}}};
    // The invalid byte 0xFF becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
    EXPECT_EQ(nlohmann::json::parse(JsonText(FailuresJson(f)))["groups"][0]["station"], "line-\xEF\xBF\xBD");
}

// Station "a" is all zero and "b" peaks at 8 at index 5. The chart must hold one polyline per
// station, label the top grid line with the peak 8, and carry no style attribute.
TEST(Render, ChartHasOneSeriesPerStationScaledToThePeak) {
    Throughput t;
    t.from = "2024-05-01";
    t.perStation["a"] = std::vector<long>(24, 0);
    t.perStation["b"] = std::vector<long>(24, 0);
    t.perStation["b"][5] = 8;
    const std::string svg = ThroughputSvg(t);
    std::size_t series = 0;
    // Each search restarts one past the last hit, so every polyline is counted once.
    for (auto at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1)) ++series;
    EXPECT_EQ(series, 2u);
    EXPECT_NE(svg.find(">8</text>"), std::string::npos) << svg;  // the top grid line's value
    EXPECT_EQ(svg.find("style="), std::string::npos) << "inline styles are refused by the page's policy";
}

}  // namespace
