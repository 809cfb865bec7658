// The JSON form of one field from the phone, shared by the audit log and the
// command line's --json output, so both give the same exact value.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace benchory {

// The string itself when the bytes are UTF-8 text; else the bytes as
// {"hex": "...", "erased": true|false} (erased: every byte 0xFF).
nlohmann::ordered_json AuditFieldJson(std::string_view bytes);

// A field back into its bytes: a string, or the hex object; nothing for
// anything else.
std::optional<std::string> AuditFieldFromJson(const nlohmann::ordered_json& value);

}  // namespace benchory
