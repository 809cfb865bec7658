// Whole runs of Pelmora.exe as the phone starts it, against a temporary phone.
// Limits: a job in under 20 ms, Pelmora.exe under 256 KiB. The counters
// report each measure as a share of its limit ("of_limit" below 1 is within).
// Run it from a Release build: scripts/bench, or bench/pelmora_bench there.
#include "FlashImage.h"
#include "StationTable.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

constexpr double jobLimitSeconds = 0.020;
constexpr double sizeLimitBytes = 256 * 1024;

const std::string program = std::string(BENCHORY_PROGRAM_DIR) + "/Pelmora.exe";

class BenchPhone {
public:
    explicit BenchPhone(const char* base) {
        std::string pattern = (std::filesystem::path(base) / "pelmora-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder_ = pattern;
        std::filesystem::create_directories(folder_ / "root" / "Windows");
        std::filesystem::create_directories(folder_ / "root" / "Program Files");
        std::ofstream(folder_ / "stores.txt") << "DSK1:\tMSFlash\tflash.img\n";
        ce::FlashImage(folder_ / "flash.img").create();
        root_ = "TAVIK_PHONE_ROOT=" + (folder_ / "root").string();
        stores_ = "TAVIK_PHONE_STORES=" + (folder_ / "stores.txt").string();
    }
    ~BenchPhone() { std::filesystem::remove_all(folder_); }

    void Run(const char* command) {
        char argument0[] = "\\Program Files\\Pelmora.exe";
        std::string argument1 = command;
        char* argv[] = {argument0, argument1.data(), nullptr};
        char* envp[] = {root_.data(), stores_.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        int status;
        ::waitpid(pid, &status, 0);
    }
    std::filesystem::path flagFile() const { return folder_ / "root" / "Program Files" / "Pelmora.txt"; }

private:
    std::filesystem::path folder_;
    std::string root_;
    std::string stores_;
};

// range(0): 0 for the temporary folder (on disk here), 1 for /dev/shm (in memory).
std::string Base(const benchmark::State& state) {
    if (state.range(0) == 1 && std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
    return std::filesystem::temp_directory_path().string();
}

// Times one whole run, from the start of the process to its end.
void TimedRun(benchmark::State& state, BenchPhone& phone, const char* command, double& total) {
    const auto start = std::chrono::steady_clock::now();
    phone.Run(command);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
}

void Finish(benchmark::State& state, double total) {
    state.counters["of_limit"] = benchmark::Counter(total / jobLimitSeconds, benchmark::Counter::kAvgIterations);
}

// Job "1" on a phone without a flag file: six reads and rewrites of the file.
void JobOneFreshFile(benchmark::State& state) {
    BenchPhone phone(Base(state).c_str());
    double total = 0;
    for (auto _ : state) {
        std::filesystem::remove(phone.flagFile());
        TimedRun(state, phone, "1", total);
    }
    Finish(state, total);
}

// Job "2" that changes a station: the FTM flag word and the record are written.
void JobTwoChangingAStation(benchmark::State& state) {
    BenchPhone phone(Base(state).c_str());
    double total = 0;
    int round = 0;
    for (auto _ : state) {
        std::ofstream(phone.flagFile(), std::ios::trunc)
            << "[Pelmora]\r\nCalibration=" << (++round & 1) << "\r\nFinal Test=1\r\nBoard MMI=1\r\n"
            << "Assembly MMI=1\r\nAntenna Test=1\r\nWrite IMEI=1\r\n";
        TimedRun(state, phone, "\"2\"", total);
    }
    Finish(state, total);
}

void ProgramSize(benchmark::State& state) {
    std::uintmax_t size = 0;
    for (auto _ : state) size = std::filesystem::file_size(program);
    state.counters["bytes"] = double(size);
    state.counters["of_limit"] = double(size) / sizeLimitBytes;
}

}  // namespace

BENCHMARK(JobOneFreshFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(JobTwoChangingAStation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(ProgramSize)->Iterations(1);

BENCHMARK_MAIN();
