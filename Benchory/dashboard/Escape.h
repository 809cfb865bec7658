// Escaping of database text for the context it lands in. Every value shown
// came from a phone or a station and is treated as hostile.
#pragma once

#include <string>
#include <string_view>

namespace benchory::dashboard {

// Text for HTML (and inline SVG) element content and quoted attribute values:
// & < > " ' become references; bytes that are not UTF-8 become U+FFFD, and
// control characters other than tab and line ends are dropped.
std::string Html(std::string_view text);

// A value for a URL's query string (percent-encoding all but unreserved bytes).
std::string UrlComponent(std::string_view text);

// Valid UTF-8 for JSON output: invalid bytes become U+FFFD.
std::string Utf8(std::string_view text);

}  // namespace benchory::dashboard
