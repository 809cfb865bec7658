// An NV read of ProductionParam on a line held to 115200 baud in both
// directions, against the wire time of its request and reply frames and of
// the 160-byte record alone. The goal: ratio_frames at most 1.25.
#include "Kelmar.h"

#include "FrameCodec.h"
#include "Messages.h"
#include "TestPhone.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

namespace {

using tavik::sim::nv::testing::With;
using tavik::sim::DiagFaults;

// Each byte is counted as ten bit times at 115200 baud, about 0.0868 ms. The 160-byte record alone
// then takes about 13.9 ms.
constexpr double byteTimeMs = 10.0 * 1000.0 / 115200.0;

void BM_ReadProductionParam(benchmark::State& state) {
    // A fresh simulated phone is started, and the device map variable is pointed at it before
    // InitNVComm opens the port.
    auto phone = tavik::sim::nv::testing::StartInProcessPhone();
    ::setenv("BENCHORY_DEVICEMAP", phone->deviceMapRoot().c_str(), 1);
    phone->setLineFaults(With(DiagFaults{}, &DiagFaults::limitTo115200, true));
    if (!InitNVComm(phone->comName().c_str())) {
        state.SkipWithError("InitNVComm failed");
        return;
    }
    std::vector<std::uint8_t> record(160);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!ReadProductionParam(record.data(), 160)) state.SkipWithError("read failed");
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    CloseNVComm();

    // This rebuilds the request and the reply of one read to count their encoded bytes. It uses
    // the bytes last read, because the encoded length can depend on the content.
    diagframe::Request request;
    request.opcode = diagframe::Opcode::nvRead;
    request.item = std::uint8_t(diagframe::NvRecord::productionParam);
    diagframe::Reply reply;
    reply.opcode = std::uint8_t(request.opcode);
    reply.item = request.item;
    reply.data = record;
    const std::size_t frames = diagframe::EncodeFrame(diagframe::EncodeRequest(request)).size() +
                               diagframe::EncodeFrame(diagframe::EncodeReply(reply)).size();
    const double perOpMs = total / double(state.iterations());
    state.counters["op_ms"] = perOpMs;
    state.counters["wire_frames_ms"] = double(frames) * byteTimeMs;
    state.counters["wire_record_ms"] = 160 * byteTimeMs;
    // For example, if the frames need 20 ms of wire time and an operation takes 24 ms, the ratio
    // is 1.2.
    state.counters["ratio_frames"] = perOpMs / (double(frames) * byteTimeMs);
    state.counters["ratio_record"] = perOpMs / (160 * byteTimeMs);
}

// Fifty fixed iterations, measured in wall-clock time, because the cost being measured is waiting
// on the line.
BENCHMARK(BM_ReadProductionParam)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
