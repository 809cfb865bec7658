// Strict conversions between UTF-16 (the remote API's texts) and UTF-8
// (Linux file names). Lone surrogates, over-long forms and other invalid
// sequences are refused, never patched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rapi {

std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

}  // namespace rapi
