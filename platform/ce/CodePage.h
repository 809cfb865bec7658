// Text conversions of the phone: its ANSI code page (Windows-1252 unless the
// emulator names another) to and from UTF-16, through iconv, and the strict
// UTF-8 conversions used for Linux file names and command lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ce {

// ANSI bytes to UTF-16 in the given code page (an iconv name). A byte sequence
// that the code page does not define becomes U+FFFD and sets *lossy. The five
// bytes that Windows-1252 leaves undefined map to U+0081, U+008D, U+008F,
// U+0090 and U+009D as on Windows, so such text survives a round trip.
// Fails only when iconv does not know the code page.
std::optional<std::u16string> AnsiToUtf16(std::string_view bytes, const std::string& codePage,
                                          bool* lossy = nullptr, std::string* error = nullptr);

// UTF-16 to ANSI bytes; a character the code page cannot hold becomes "?" and
// sets *lossy.
std::optional<std::string> Utf16ToAnsi(std::u16string_view text, const std::string& codePage,
                                       bool* lossy = nullptr, std::string* error = nullptr);

// The same with the phone's code page (PhoneCodePage()).
std::optional<std::u16string> AnsiToUtf16(std::string_view bytes, bool* lossy = nullptr,
                                          std::string* error = nullptr);
std::optional<std::string> Utf16ToAnsi(std::u16string_view text, bool* lossy = nullptr,
                                       std::string* error = nullptr);

// Strict conversions: invalid UTF-8 or unpaired surrogates fail.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

// For messages only: invalid units become U+FFFD.
std::string Utf16ToUtf8Lossy(std::u16string_view text);
std::u16string Utf8ToUtf16Lossy(std::string_view text);

}  // namespace ce
