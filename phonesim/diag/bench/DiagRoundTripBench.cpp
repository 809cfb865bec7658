// One mode query exchange (open, frame, reply, close) between the PC's
// SerialPort and the phone's port, on the free line and on the 115200 baud
// line. The ratio counter relates the time to the wire time of the 9 bytes.
#include "DiagPort.h"

#include "DeviceMap.h"
#include "DiagProtocol.h"
#include "SerialPort.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {
namespace fs = std::filesystem;
using namespace tavik::sim;

class QuietHost : public DiagHost {
public:
    explicit QuietHost(fs::path root) : root_(std::move(root)) {}
    void log(const std::string&) override {}
    void requestRestart() override {}
    fs::path deviceMapRoot() const override { return root_; }
    void setLinkMode(DiagLinkMode m) override { mode_ = m; }
    DiagLinkMode linkMode() const override { return mode_; }

private:
    fs::path root_;
    std::atomic<DiagLinkMode> mode_{DiagLinkMode::diagnostic};
};

void ModeQueryRoundTrip(benchmark::State& state) {
    char tmpl[] = "/tmp/diag-bench-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    QuietHost host(root);
    DiagPort port(host);
    DiagFaults f;
    f.limitTo115200 = state.range(0) != 0;
    port.setFaults(f);
    if (!port.start()) {
        state.SkipWithError("port did not start");
        return;
    }
    const auto frame = benchory::MakeCommandFrame(benchory::commandModeQuery);
    for (auto _ : state) {
        benchory::SerialPort pc(root);
        std::uint8_t reply[benchory::modeReplySize];
        if (pc.Open("COM7", 115200, 8192, 8192) != 1 || pc.Write(frame.data(), frame.size()) != 4 ||
            pc.Read(reply, sizeof reply) != 5) {
            state.SkipWithError("exchange failed");
            break;
        }
        pc.Close();
    }
    port.stop();
    fs::remove_all(root);
    constexpr double wireSeconds = 9 * 10.0 / 115200;
    // Elapsed time over the wire time of all iterations: 1.0 would be the line's limit.
    state.counters["per_wire_time"] = benchmark::Counter(
        wireSeconds * double(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(ModeQueryRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
