/*
 * Support code for the remote-API tests. TempDir makes a private scratch folder under /tmp and
 * removes it again. There are small file helpers and a deterministic byte pattern. TestRapiHost is
 * a scripted phone whose state sits behind one mutex, since the server thread calls it while the
 * test thread sets switches and reads back the log and the program starts.
 */
#include "TestRapiHost.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rapitest {

TempDir::TempDir() {
    char pattern[] = "/tmp/rapi-XXXXXX";
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder with mode
    // 0700.
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overloads mean nothing here throws from a destructor; failures are ignored.
    std::error_code ec;
    // Tests make files read-only; give the owner back what removal needs.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped so the permissions of a target outside the folder are never changed.
        // Owner rights are added back on folders because removing their entries needs write and
        // search access.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // Each byte is the low 8 bits of a xorshift state advanced with shifts 13, 17 and 5. The same
    // n and seed always give the same bytes.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

bool TestRapiHost::rapiAnswering() const {
    std::lock_guard lock(mutex_);
    return answering_;
}

tavik::sim::RapiFaults TestRapiHost::rapiFaults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

std::uint32_t TestRapiHost::startProgram(const std::filesystem::path& hostPath, const std::string& commandLine,
                                         std::uint32_t& processId) {
    std::lock_guard lock(mutex_);
    starts_.push_back({hostPath, commandLine});
    // Every call is recorded, failed ones too. processId is set only on success; otherwise it
    // keeps whatever the caller put there.
    if (startResult_ == 0) processId = 4242;
    return startResult_;
}

void TestRapiHost::log(const std::string& line) {
    std::lock_guard lock(mutex_);
    log_.push_back(line);
    // Every served request logs one line that names its call.
    if (line.rfind("rapi: Ce", 0) == 0 && requestsBeforeDrop_ > 0 && --requestsBeforeDrop_ == 0)
        faults_.dropConnection = true;
}

void TestRapiHost::setAnswering(bool answering) {
    std::lock_guard lock(mutex_);
    answering_ = answering;
}

void TestRapiHost::setFaults(const tavik::sim::RapiFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

void TestRapiHost::dropConnectionAfterRequests(int n) {
    std::lock_guard lock(mutex_);
    requestsBeforeDrop_ = n;
}

void TestRapiHost::setStartResult(std::uint32_t error) {
    std::lock_guard lock(mutex_);
    startResult_ = error;
}

std::vector<std::string> TestRapiHost::logLines() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<TestRapiHost::Start> TestRapiHost::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

}  // namespace rapitest
