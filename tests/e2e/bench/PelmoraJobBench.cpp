// How much of the 500 ms pause that follows a program start Pelmora needs on
// the emulated phone: the PC fetches the flag file (job 1) or takes the flash
// as set (job 3) right after that pause, so the share must stay well below 1.
// Time from the start request until the job's result is there.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "Corvane.h"
#include "StationTable.h"
#include "TavikSim.h"
#include "rapi/Rapi.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double pauseSeconds = 0.5;

bool FlagFileWritten(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("Write IMEI=") != std::string::npos;
}

void BM_PelmoraJob(benchmark::State& state) {
    const int job = int(state.range(0));
    tavik::sim::testing::TavikSim sim;
    if (!sim.start()) return state.SkipWithError("tavik-sim did not start");
    sim.exportRuntimeDir();
    if (QeRapiConnectDevice(10000) != 0) return state.SkipWithError("no connection");
    const std::string pelmora = std::string(BENCHORY_PROGRAM_DIR) + "/Pelmora.exe";
    if (!QeCopyFiletoWinCE(pelmora.c_str(), "\\Program Files\\Pelmora.exe"))
        return state.SkipWithError("Pelmora.exe not copied");
    const auto flagFile = sim.phoneRoot() / "Program Files" / "Pelmora.txt";
    const char16_t* argument = job == 1 ? u"1" : u"3";

    double total = 0;
    for (auto _ : state) {
        std::filesystem::remove(flagFile);
        sim.writeWord(benchory::downloadModeFlagOffset, 0xFFFFFFFF);
        const auto begin = Clock::now();
        PROCESS_INFORMATION info{};
        if (!CeCreateProcess(u"\\Program Files\\Pelmora.exe", argument, nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, nullptr, &info))
            return state.SkipWithError("Pelmora did not start");
        CeCloseHandle(info.hProcess);
        CeCloseHandle(info.hThread);
        const auto done = [&] {
            return job == 1 ? FlagFileWritten(flagFile)
                            : sim.readWord(benchory::downloadModeFlagOffset) == benchory::downloadModeRequest;
        };
        while (!done()) {
            if (Clock::now() - begin > 10s) return state.SkipWithError("the job never finished");
            std::this_thread::sleep_for(200us);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(seconds);
        total += seconds;
        // The next start finds a phone with nothing left running.
        while (sim.status()["programs"] != "0") std::this_thread::sleep_for(1ms);
    }
    state.counters["share_of_pause"] = total / double(state.iterations()) / pauseSeconds;
    QeRemoteUninit();
}
BENCHMARK(BM_PelmoraJob)->Arg(1)->Arg(3)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
