// Database text escaped for each place it lands: hostile markup, quotes that
// would end an attribute, bytes that are not UTF-8.
#include "Escape.h"

#include <gtest/gtest.h>

namespace {

using namespace benchory::dashboard;

struct Case {
    const char* name;
    std::string in;
    std::string html;
    std::string url;
};

// Each case gives the HTML and URL forms. In HTML, each byte outside UTF-8 becomes U+FFFD (EF BF
// BD) and control characters vanish. The URL form percent-encodes every raw byte and keeps
// letters, digits and '-'. The length 9 keeps the embedded NUL.
const Case cases[] = {
    {"plain", "SN-0001", "SN-0001", "SN-0001"},
    {"script tag", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;",
     "%3Cscript%3Ealert%281%29%3C%2Fscript%3E"},
    {"quotes ending an attribute", "\"'; DROP TABLE x; --", "&quot;&#39;; DROP TABLE x; --",
     "%22%27%3B%20DROP%20TABLE%20x%3B%20--"},
    {"ampersand and query", "a&b=c", "a&amp;b=c", "a%26b%3Dc"},
    {"erased field (not UTF-8)", std::string(3, '\xff'), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "%FF%FF%FF"},
    {"control characters dropped", std::string("a\0b\x1b[31mc", 9), "ab[31mc", "a%00b%1B%5B31mc"},
    {"UTF-8 kept", "\xe8\xbf\x9b \xc3\xa9", "\xe8\xbf\x9b \xc3\xa9", "%E8%BF%9B%20%C3%A9"},
    {"overlong slash is not UTF-8", "\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD", "%C0%AF"},
    {"cut sequence", "ab\xe8\xbf", "ab\xEF\xBF\xBD\xEF\xBF\xBD", "ab%E8%BF"},
};

TEST(Escape, EachValueIsSafeWhereItLands) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Html(c.in), c.html);
        EXPECT_EQ(UrlComponent(c.in), c.url);
        // Utf8 is checked only for holding no raw 0xff byte.
        const std::string utf8 = Utf8(c.in);
        EXPECT_EQ(utf8.find('\xff'), std::string::npos);
    }
}

}  // namespace
