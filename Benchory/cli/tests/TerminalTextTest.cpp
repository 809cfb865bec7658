#include "Result.h"

#include <gtest/gtest.h>

namespace benchory::cli {
namespace {

TEST(TerminalText, ControlCharactersAndStrayBytesAreEscapedTextIsKept) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"SN-0001", "SN-0001"},
        {"\x1b[2J", "\\x1b[2J"},                  // clear screen
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},  // window title
        {"a\tb\r\nc", "a\\tb\\r\\nc"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x7f", "\\x7f"},
        {"\xc2\x9b" "31m", "\\u009b31m"},  // C1 CSI as UTF-8
        {"\x9b" "31m", "\\x9b31m"},        // C1 CSI as a raw byte
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc3\xa9\xe8\xbf\x9b", "\xc3\xa9\xe8\xbf\x9b"},  // é and a CJK character stay
        {"\xc2\xa0", "\xc2\xa0"},                          // no-break space is text
        {"\xe8\xbf", "\\xe8\\xbf"},                        // a cut character
    };
    for (const auto& c : cases) EXPECT_EQ(TerminalText(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace benchory::cli
