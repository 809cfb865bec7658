// Copy speed through Corvane, both ways, with a 16 MiB file, against the
// phone's server in this process over its real socket. Each copy call ends
// with Corvane's fixed 500 ms pause; the times reported are the calls' times
// minus that pause. The reference is a bare loop of 4096-byte messages over
// a Unix socket pair, in the two shapes a copy uses.
#include "Corvane.h"
#include "RapiServer.h"
#include "TestRapiHost.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t fileSize = 16u << 20;
constexpr double pauseSeconds = 0.5;

// Logs to a file, as the emulator does.
class BenchHost : public rapitest::TestRapiHost {
public:
    BenchHost(const std::filesystem::path& root, const std::filesystem::path& logFile)
        : TestRapiHost(root), log_(std::fopen(logFile.c_str(), "w")) {}
    ~BenchHost() override { std::fclose(log_); }
    void log(const std::string& line) override { std::fprintf(log_, "%s\n", line.c_str()); }

private:
    std::FILE* log_;
};

struct Phone {
    rapitest::TempDir dir;
    BenchHost host{dir.path() / "root", dir.path() / "phone.log"};
    tavik::sim::RapiServer server{host, dir.path() / "rapi.sock"};
    std::filesystem::path pc = dir.path() / "pc";

    Phone() {
        std::filesystem::create_directories(dir.path() / "root");
        std::filesystem::create_directories(pc);
        rapitest::WriteFile(pc / "big.bin", rapitest::Pattern(fileSize));
        ::setenv("TAVIK_SIM_DIR", dir.path().c_str(), 1);
        if (!server.start() || QeRapiConnectDevice(5000) != 0) std::abort();
    }
    ~Phone() { QeRemoteUninit(); }
};

Phone& ThePhone() {
    static Phone phone;
    return phone;
}

// Runs one Corvane call with its progress dots sent to /dev/null.
template <typename Call>
double SecondsWithoutPause(Call call) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    const auto start = std::chrono::steady_clock::now();
    const int result = call();
    const auto end = std::chrono::steady_clock::now();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null);
    if (result != 1) std::abort();
    return std::chrono::duration<double>(end - start).count() - pauseSeconds;
}

void CopyToPhone(benchmark::State& state) {
    Phone& phone = ThePhone();
    const std::string source = (phone.pc / "big.bin").string();
    for (auto _ : state)
        state.SetIterationTime(SecondsWithoutPause([&] { return QeCopyFiletoWinCE(source.c_str(), "\\big.bin"); }));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
}

void CopyFromPhone(benchmark::State& state) {
    Phone& phone = ThePhone();
    rapitest::WriteFile(phone.dir.path() / "root" / "down.bin", rapitest::Pattern(fileSize));
    const std::string target = (phone.pc / "down.bin").string();
    for (auto _ : state) {
        std::filesystem::remove(target);  // no overwrite question
        state.SetIterationTime(SecondsWithoutPause([&] { return QeCopyFiletoPC("\\down.bin", target.c_str()); }));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
}

bool ReadFull(int fd, char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, data, n);
        if (got <= 0) return false;
        data += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// 4096-byte requests with small replies (upload), or small requests with
// 4096-byte replies (download), between two threads of one process.
void BareSocketLoop(benchmark::State& state) {
    const bool upload = state.range(0) == 1;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    const std::size_t requestSize = upload ? 4096 + 8 : 16;
    const std::size_t replySize = upload ? 16 : 4096 + 8;
    std::thread peer([&] {
        std::array<char, 8192> buffer{};
        while (ReadFull(fds[1], buffer.data(), requestSize))
            if (::write(fds[1], buffer.data(), replySize) != static_cast<ssize_t>(replySize)) break;
    });
    std::array<char, 8192> buffer{};
    const std::size_t steps = fileSize / 4096;
    for (auto _ : state) {
        for (std::size_t i = 0; i < steps; ++i) {
            if (::write(fds[0], buffer.data(), requestSize) != static_cast<ssize_t>(requestSize) ||
                !ReadFull(fds[0], buffer.data(), replySize))
                std::abort();
        }
    }
    ::shutdown(fds[0], SHUT_RDWR);
    peer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
}

BENCHMARK(CopyToPhone)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyFromPhone)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BareSocketLoop)->Arg(1)->Arg(0)->ArgName("upload")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
