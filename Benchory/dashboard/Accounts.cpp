/*
 * Loads an account file of "user:argon2id hash" lines into a map and checks HTTP basic credentials
 * against it. Check decodes the header and passes the name and password to Verify. Verify first
 * looks for a keyed digest of the pair among pairs already verified, and runs the slow hash check
 * only on a miss. Entry builds a new file line under the same name and password-length limits that
 * Load and Check apply.
 */
#include "Accounts.h"

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

namespace benchory::dashboard {

namespace {

constexpr std::size_t nameLimit = 64;
constexpr std::size_t passwordLimit = 1024;

// Accepts only bytes 0x21 to 0x7e other than ':', so "op 1", "op:1" and any non-ASCII name fail;
// the colon is the file's field separator.
bool UsableName(const std::string& user) {
    if (user.empty() || user.size() > nameLimit) return false;
    for (unsigned char c : user)
        if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    return true;
}

std::optional<std::string> Base64Decode(const std::string& text) {
    // Decoded base64 is shorter than its text, so a buffer of the text's size is large enough; it
    // is then cut to the decoded length.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

// A process-wide random key for the digests of verified passwords.
const unsigned char* CacheKey() {
    static unsigned char key[crypto_generichash_KEYBYTES];
    static std::once_flag once;
    std::call_once(once, [] { randombytes_buf(key, sizeof key); });
    return key;
}

std::string Digest(const std::string& user, const std::string& password) {
    unsigned char out[crypto_generichash_BYTES];
    // The NUL separator keeps ("ab","c") and ("a","bc") as different digests.
    const std::string text = user + '\0' + password;
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), CacheKey(),
                       crypto_generichash_KEYBYTES);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

bool StartSodium() { return sodium_init() >= 0; }

std::unique_ptr<Accounts> Accounts::Load(const std::filesystem::path& file, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = "account file " + file.string() + ": " + why;
        return nullptr;
    };
    struct stat st{};
    // A missing file, a directory or any other non-regular file is refused before it is opened.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("cannot be read");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail("others may change it (chmod go-w)");
    std::ifstream in(file);
    if (!in) return fail("cannot be read");
    std::unique_ptr<Accounts> accounts(new Accounts);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Skipped lines are still counted, so the number in an error matches the file's own line.
        if (line.empty() || line[0] == '#') continue;
        const auto colon = line.find(':');
        const std::string user = line.substr(0, colon);
        const std::string hash = colon == std::string::npos ? "" : line.substr(colon + 1);
        // rfind at position 0 is a starts-with test; a line without a colon gets an empty hash and
        // fails here, and the size bound leaves room for the terminating NUL in a
        // crypto_pwhash_STRBYTES buffer.
        if (!UsableName(user) || hash.rfind("$argon2id$", 0) != 0 || hash.size() >= crypto_pwhash_STRBYTES)
            return fail("line " + std::to_string(number) + " is not \"user:argon2id hash\"");
        // A name given twice keeps the hash from its last line.
        accounts->hashes_[user] = hash;
    }
    if (accounts->hashes_.empty()) return fail("holds no account");
    return accounts;
}

bool Accounts::Verify(const std::string& user, const std::string& password) {
    const std::string digest = Digest(user, password);
    {
        std::lock_guard lock(mutex_);
        // A hit skips the slow hash; only pairs that passed crypto_pwhash_str_verify are ever
        // inserted, so a wrong password still goes through it.
        if (verified_.count(digest)) return true;
    }
    const auto it = hashes_.find(user);
    if (it == hashes_.end()) {
        // Spend the same time as for a known user, so that timing tells nothing.
        static const std::string entry = *Entry("nobody", "unknown user", nullptr);
        static const std::string unknown = entry.substr(entry.find(':') + 1);
        [[maybe_unused]] const int spent =
            crypto_pwhash_str_verify(unknown.c_str(), password.c_str(), password.size());
        return false;
    }
    if (crypto_pwhash_str_verify(it->second.c_str(), password.c_str(), password.size()) != 0) return false;
    std::lock_guard lock(mutex_);
    verified_.insert(digest);
    return true;
}

bool Accounts::Check(const std::string& authorization) {
    constexpr std::string_view scheme = "Basic ";
    if (authorization.size() > 4096 || authorization.compare(0, scheme.size(), scheme) != 0) return false;
    const auto decoded = Base64Decode(authorization.substr(scheme.size()));
    if (!decoded) return false;
    // The first colon splits, so a password may hold colons and a name cannot: "op:a:b" gives user
    // "op" and password "a:b".
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    const std::string password = decoded->substr(colon + 1);
    if (password.size() > passwordLimit) return false;
    return Verify(decoded->substr(0, colon), password);
}

std::optional<std::string> Accounts::Entry(const std::string& user, const std::string& password, std::string* error) {
    if (!UsableName(user)) {
        if (error) *error = "a user name is 1 to 64 printable characters, without spaces or ':'";
        return std::nullopt;
    }
    if (password.empty() || password.size() > passwordLimit) {
        if (error) *error = "a password is 1 to 1024 bytes";
        return std::nullopt;
    }
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.c_str(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        if (error) *error = "out of memory while hashing the password";
        return std::nullopt;
    }
    return user + ":" + hash;
}

}  // namespace benchory::dashboard
