// A Radio backup and a Radio restore on a line held to 115200 baud in both
// directions, against the wire time of the bytes each must move. Reported
// per operation: the time taken, the wire time of every frame exchanged
// (requests and replies, one after the other on the line) and of the record
// alone, and the two ratios. The goal: ratio_frames at most 1.25.
#include "EngineOperations.h"

#include "FrameCodec.h"
#include "Messages.h"
#include "NvLayout.h"
#include "TestPhone.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using tavik::sim::nv::testing::With;
using tavik::sim::DiagFaults;

namespace nv = tavik::sim::nv;
using diagframe::Opcode;

constexpr double byteTimeMs = 10.0 * 1000.0 / 115200.0;

std::size_t FrameBytes(const std::vector<std::uint8_t>& payload) { return diagframe::EncodeFrame(payload).size(); }

std::size_t RequestBytes(Opcode op, std::uint8_t item = 0, std::vector<std::uint8_t> data = {}, std::uint32_t value = 0) {
    diagframe::Request r;
    r.opcode = op;
    r.item = item;
    r.data = std::move(data);
    r.value = value;
    return FrameBytes(diagframe::EncodeRequest(r));
}

std::size_t ReplyBytes(Opcode op, std::uint8_t item = 0, std::vector<std::uint8_t> data = {}, std::string identity = {},
                       std::uint32_t value = 0) {
    diagframe::Reply r;
    r.opcode = std::uint8_t(op);
    r.item = item;
    r.data = std::move(data);
    r.identity = std::move(identity);
    r.value = value;
    return FrameBytes(diagframe::EncodeReply(r));
}

// Open, one ping and the close, both ways.
std::size_t ConnectionBytes() {
    return RequestBytes(Opcode::engineOpen, 0, {}, 1) + ReplyBytes(Opcode::engineOpen, 0, {}, nv::defaultImei) +
           RequestBytes(Opcode::enginePing, 0, {}, diagframe::pingToken) +
           ReplyBytes(Opcode::enginePing, 0, {}, {}, diagframe::pingToken) + RequestBytes(Opcode::engineClose) +
           ReplyBytes(Opcode::engineClose);
}

struct Bench {
    Bench() : phone(nv::testing::StartInProcessPhone()) {
        ::setenv("BENCHORY_DEVICEMAP", phone->deviceMapRoot().c_str(), 1);
        phone->setTatMode(true);
        phone->setLineFaults(With(DiagFaults{}, &DiagFaults::limitTo115200, true));
        EngineStart();
        if (!benchory::EngineBackupRadio(phone->comName().c_str(), folder.path().c_str())) std::abort();
        for (const auto& e : std::filesystem::directory_iterator(folder.path())) backup = e.path().string();
    }
    nv::testing::TempFolder folder;
    std::unique_ptr<nv::testing::PhoneUnderTest> phone;
    std::string backup;
};

Bench& TheBench() {
    static Bench bench;
    return bench;
}

void Report(benchmark::State& state, double totalMs, std::size_t frameBytes) {
    const double perOpMs = totalMs / double(state.iterations());
    const double framesMs = double(frameBytes) * byteTimeMs;
    const double recordMs = double(diagframe::radioRecordSize) * byteTimeMs;
    state.counters["op_ms"] = perOpMs;
    state.counters["wire_frames_ms"] = framesMs;
    state.counters["wire_record_ms"] = recordMs;
    state.counters["ratio_frames"] = perOpMs / framesMs;
    state.counters["ratio_record"] = perOpMs / recordMs;
}

template <typename F>
double TimeMs(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_RadioBackup(benchmark::State& state) {
    Bench& b = TheBench();
    const auto radio = nv::DefaultGroupRecord(diagframe::groupRadio);
    const std::size_t bytes = ConnectionBytes() + RequestBytes(Opcode::engineRead, 0) + ReplyBytes(Opcode::engineRead, 0, radio);
    double total = 0;
    for (auto _ : state) {
        total += TimeMs([&] {
            if (!benchory::EngineBackupRadio(b.phone->comName().c_str(), b.folder.path().c_str()))
                state.SkipWithError("backup failed");
        });
    }
    Report(state, total, bytes);
}

void BM_RadioRestore(benchmark::State& state) {
    Bench& b = TheBench();
    const auto radio = nv::DefaultGroupRecord(diagframe::groupRadio);
    const std::size_t bytes = ConnectionBytes() + RequestBytes(Opcode::engineWrite, 0, radio) + ReplyBytes(Opcode::engineWrite, 0);
    double total = 0;
    for (auto _ : state) {
        total += TimeMs([&] {
            if (!benchory::EngineRestoreRadio(b.phone->comName().c_str(), b.backup.c_str()))
                state.SkipWithError("restore failed");
        });
    }
    Report(state, total, bytes);
}

BENCHMARK(BM_RadioBackup)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RadioRestore)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
