/*
 * Tests conversions between the phone's code pages, UTF-8 and UTF-16, including the lossy flag
 * that reports replaced characters and the default code page taken from TAVIK_PHONE_CODEPAGE.
 */
#include "CodePage.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(CeCodePage, Windows1252RoundTripsEveryByte) {
    std::string all;
    // Byte 0 is left out, so index i holds byte i + 1, hence the "- 1" in the lookups below.
    for (int b = 1; b < 256; ++b) all += char(b);
    // lossy starts opposite to the expected value, so the test proves the call sets it.
    bool lossy = true;
    const auto text = ce::AnsiToUtf16(all, "WINDOWS-1252", &lossy);
    ASSERT_TRUE(text);
    EXPECT_FALSE(lossy);
    EXPECT_EQ((*text)[0x80 - 1], u'\u20AC');
    EXPECT_EQ((*text)[0x81 - 1], u'\u0081');
    EXPECT_EQ((*text)[0xE9 - 1], u'\u00E9');
    const auto back = ce::Utf16ToAnsi(*text, "WINDOWS-1252", &lossy);
    ASSERT_TRUE(back);
    EXPECT_FALSE(lossy);
    EXPECT_EQ(*back, all);
}

TEST(CeCodePage, WhatTheCodePageCannotHoldIsMarked) {
    bool lossy = false;
    // The emoji is a surrogate pair yet becomes a single '?', like the CJK character.
    EXPECT_EQ(ce::Utf16ToAnsi(u"a\u4E2D\U0001F600b", "CP1252", &lossy), "a??b");
    EXPECT_TRUE(lossy);
    EXPECT_EQ(ce::AnsiToUtf16("a\xC3", "UTF-8", &lossy), u"a\uFFFD");
    EXPECT_TRUE(lossy);
    std::string error;
    EXPECT_FALSE(ce::AnsiToUtf16("a", "NO-SUCH-CODEPAGE", nullptr, &error));
    EXPECT_NE(error.find("unknown code page NO-SUCH-CODEPAGE"), std::string::npos);
}

TEST(CeCodePage, ThePhoneCodePageComesFromTheEnvironment) {
    ::unsetenv("TAVIK_PHONE_CODEPAGE");
    // With the variable unset, 0x80 maps to U+20AC as in Windows-1252.
    EXPECT_EQ(ce::AnsiToUtf16("\x80"), u"\u20AC");
    ::setenv("TAVIK_PHONE_CODEPAGE", "932", 1);
    EXPECT_EQ(ce::AnsiToUtf16("\x82\xA0"), u"\u3042");
    EXPECT_EQ(ce::Utf16ToAnsi(u"\u3042"), "\x82\xA0");
    ::unsetenv("TAVIK_PHONE_CODEPAGE");
}

TEST(CeCodePage, Utf8ConversionsAreStrict) {
    EXPECT_EQ(ce::Utf8ToUtf16("caf\xC3\xA9 \xF0\x9F\x98\x80"), u"caf\u00E9 \U0001F600");
    EXPECT_FALSE(ce::Utf8ToUtf16("\xC0\xAF"));          // overlong "/"
    EXPECT_FALSE(ce::Utf8ToUtf16("\xED\xA0\x80"));      // a surrogate
    EXPECT_FALSE(ce::Utf8ToUtf16("\xE2\x82"));          // cut short
    const char16_t lone[] = {u'a', 0xDC00, 0};
    EXPECT_FALSE(ce::Utf16ToUtf8(lone));
    EXPECT_EQ(ce::Utf16ToUtf8Lossy(lone), "a\xEF\xBF\xBD");
    EXPECT_EQ(ce::Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

}  // namespace
