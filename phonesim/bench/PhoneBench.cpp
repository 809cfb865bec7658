// How long the emulated phone takes for what Benchory times by a fixed pause:
// a device program must have started and ended well within the 500 ms that
// follow its start. Reported as a share of that pause.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "Phone.h"
#include "PhoneStorage.h"
#include "TavikSim.h"

namespace {

using namespace tavik::sim;
using namespace std::chrono_literals;

constexpr double pauseSeconds = 0.5;

struct ScratchPhone {
    ScratchPhone() {
        std::string pattern = "/tmp/phonesim-bench-XXXXXX";
        dir = ::mkdtemp(pattern.data());
        log.open(dir / "phone.log", nullptr);
        PhoneStorage(dir / "state").prepare(nullptr);
        phone = std::make_unique<Phone>(PhoneConfig{dir, dir / "state"}, log, faults, nullptr);
        program = phone->phoneRoot() / "Program Files" / "Echo.exe";
        std::filesystem::copy_file(ECHO_PROGRAM, program);
        phone->powerOn();
        phone->tick(Phone::Clock::now() + std::chrono::hours(1));
    }
    ~ScratchPhone() {
        phone.reset();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::filesystem::path program;
    PhoneLog log;
    Faults faults;
    std::unique_ptr<Phone> phone;
};

std::string Programs(const Phone& phone) {
    for (const auto& [key, value] : phone.status()) {
        if (key == "programs") return value;
    }
    return {};
}

// From the start request to the program's end, output logged and reaped.
void BM_ProgramStartToExit(benchmark::State& state) {
    ScratchPhone scratch;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::uint32_t pid = 0;
        if (scratch.phone->startProgram(scratch.program, "1", pid) != 0) {
            state.SkipWithError("start failed");
            break;
        }
        while (Programs(*scratch.phone) != "0") std::this_thread::sleep_for(100us);
    }
    // Seconds per run divided by the pause: 0.02 means 2 % of the pause.
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
    if (state.iterations() > 0)
        state.counters["share_of_500ms_pause"] =
            spent.count() / static_cast<double>(state.iterations()) / pauseSeconds;
}
BENCHMARK(BM_ProgramStartToExit)->Unit(benchmark::kMillisecond)->UseRealTime();

// One control request answered by a running emulator.
void BM_ControlRoundTrip(benchmark::State& state) {
    testing::TavikSim sim;
    if (!sim.start()) {
        state.SkipWithError("tavik-sim did not start");
        return;
    }
    for (auto _ : state) {
        if (!sim.command("status").ok) {
            state.SkipWithError("status failed");
            break;
        }
    }
}
BENCHMARK(BM_ControlRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
