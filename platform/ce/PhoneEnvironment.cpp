/*
 * Reads the emulator's environment variables; the three path getters share one helper that treats
 * unset and empty alike and names the missing variable in its message.
 */
#include "PhoneEnvironment.h"

#include <cstdlib>

namespace ce {
namespace {

std::optional<std::filesystem::path> PathVariable(const char* name, std::string* error) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        if (error) *error = std::string(name) + " is not set; the program was not started by the phone";
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> PhoneRoot(std::string* error) {
    return PathVariable(phoneRootVariable, error);
}

std::optional<std::filesystem::path> PhoneStoreList(std::string* error) {
    return PathVariable(phoneStoresVariable, error);
}

std::optional<std::filesystem::path> PhoneControlSocket(std::string* error) {
    return PathVariable(phoneControlVariable, error);
}

std::string PhoneCodePage() {
    const char* value = std::getenv(phoneCodePageVariable);
    if (value == nullptr || *value == '\0') return defaultCodePage;
    const std::string name = value;
    // An all-digit value gets a CP prefix, so "932" becomes "CP932"; an empty value never reaches
    // this line because it returned the default above.
    if (name.find_first_not_of("0123456789") == std::string::npos) return "CP" + name;
    return name;
}

}  // namespace ce
