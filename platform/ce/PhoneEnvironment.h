// How a device program finds the phone it runs on: the emulator names the
// phone's folders and files in environment variables when it starts the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ce {

inline constexpr const char* phoneRootVariable = "TAVIK_PHONE_ROOT";
inline constexpr const char* phoneStoresVariable = "TAVIK_PHONE_STORES";
inline constexpr const char* phoneControlVariable = "TAVIK_PHONE_CONTROL";
inline constexpr const char* phoneCodePageVariable = "TAVIK_PHONE_CODEPAGE";

inline constexpr const char* defaultCodePage = "WINDOWS-1252";

// The phone's root folder; fails with a message when the variable is unset or empty.
std::optional<std::filesystem::path> PhoneRoot(std::string* error = nullptr);

// The store list file.
std::optional<std::filesystem::path> PhoneStoreList(std::string* error = nullptr);

// The control socket; optional for the emulator, so its absence is only an error to the caller.
std::optional<std::filesystem::path> PhoneControlSocket(std::string* error = nullptr);

// The phone's ANSI code page as an iconv name: the variable, or Windows-1252.
// A bare number such as "932" names the code page "CP932".
std::string PhoneCodePage();

}  // namespace ce
