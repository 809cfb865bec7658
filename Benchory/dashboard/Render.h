// The dashboard's pages as HTML, its charts as SVG and its API answers as
// JSON: pure functions of the data, every database value escaped where it
// lands.
#pragma once

#include "DashboardData.h"

#include <nlohmann/json.hpp>

#include <string>

namespace benchory::dashboard {

// The query the page was asked with, for links and forms that keep it.
struct PageQuery {
    std::string day;    // YYYY-MM-DD
    std::string span;   // "day" or "week"
    std::string phone;  // the phone page's search text
};

// A whole page around the given main content (which is already HTML).
std::string HtmlPage(const std::string& title, const std::string& active, const std::string& content);

// The main content of each page; the page script fetches it again to refresh.
std::string LineNowHtml(const LineNow& line);
std::string ThroughputHtml(const Throughput& throughput, const PageQuery& query);
std::string FailuresHtml(const Failures& failures);
std::string RecordsHtml(const std::string& heading, const RecordList& list);
std::string PhoneHtml(const PageQuery& query, const RecordList& history);

// Phones per hour and station as an SVG line chart (inline in the page).
std::string ThroughputSvg(const Throughput& throughput);

nlohmann::json LineNowJson(const LineNow& line);
nlohmann::json ThroughputJson(const Throughput& throughput);
nlohmann::json FailuresJson(const Failures& failures);
nlohmann::json RecordsJson(const RecordList& list);

// JSON text safe to send: any invalid UTF-8 in the values is replaced.
std::string JsonText(const nlohmann::json& value);

}  // namespace benchory::dashboard
