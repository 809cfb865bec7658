// Who may read the dashboard from another machine: an account file of lines
// "user:hash", the hash made by libsodium's crypto_pwhash_str (argon2id, salted),
// and the check of an HTTP basic authorization header against it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace benchory::dashboard {

class Accounts {
public:
    // Reads the file; none, with the reason, when it is missing, open to
    // others' writes, empty or holds a line that is not "user:argon2id hash".
    static std::unique_ptr<Accounts> Load(const std::filesystem::path& file, std::string* error);

    // True when the header is "Basic ..." naming an account and its password.
    bool Check(const std::string& authorization);

    // A line for the file; none when the name or the password is unusable.
    static std::optional<std::string> Entry(const std::string& user, const std::string& password, std::string* error);

private:
    Accounts() = default;
    bool Verify(const std::string& user, const std::string& password);

    std::map<std::string, std::string> hashes_;
    // Passwords already verified, as keyed digests, so that a page polling
    // every few seconds does not pay the slow hash each time.
    std::mutex mutex_;
    std::set<std::string> verified_;
};

// Starts libsodium; false when it cannot be used.
bool StartSodium();

}  // namespace benchory::dashboard
