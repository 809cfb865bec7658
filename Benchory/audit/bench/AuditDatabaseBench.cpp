// What the line's database costs a station: the time to record a write (the
// pending record, the outcome, and the hand-off to the background sender)
// with no database, with one up, one down (refusing at once) and one that
// never answers (a time-out); and how fast a backlog of 10,000 records is
// sent. Needs PostgreSQL's initdb (scripts/setup installs it).
#include "AuditDatabase.h"
#include "AuditLog.h"
#include "AuditOutbox.h"
#include "AuditSender.h"
#include "PgServer.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;

benchory::testing::PgServer* server = nullptr;
std::string upTarget, downTarget, silentTarget;
int silentSocket = -1;

benchory::AuditRecord Record() {
    benchory::AuditRecord r;
    r.source = "benchory-cli";
    r.road = "diagnostic";
    r.port = "COM3";
    r.operation = "identity set";
    r.writeId = benchory::NewAuditWriteId();
    r.written = {{"imei", "35693803564380"}};
    r.before.imei = "35693803564380";
    r.outcome = benchory::AuditOutcome::ok;
    return r;
}

fs::path FreshLog(const std::string& name) {
    const fs::path log = server->folder() / "bench" / (name + ".jsonl");
    fs::create_directories(log.parent_path());
    for (const char* suffix : {"", ".sent", ".backoff"}) fs::remove(log.string() + suffix);
    return log;
}

// A write as the station records it; the send is only handed over.
void RecordWrites(benchmark::State& state, const std::string& target, const char* name) {
    if (target.empty())
        ::unsetenv("BENCHORY_AUDIT_DB");
    else
        ::setenv("BENCHORY_AUDIT_DB", target.c_str(), 1);
    const fs::path log = FreshLog(name);
    for (auto _ : state) {
        auto r = Record();
        r.outcome = benchory::AuditOutcome::pending;
        benchory::AppendAudit(log, r);
        r.outcome = benchory::AuditOutcome::ok;
        benchory::AppendAudit(log, r);
        benchory::WakeAuditSender(log);
    }
    ::unsetenv("BENCHORY_AUDIT_DB");
}

void WriteNoDatabase(benchmark::State& state) { RecordWrites(state, "", "none"); }
void WriteDatabaseUp(benchmark::State& state) { RecordWrites(state, upTarget, "up"); }
void WriteDatabaseDown(benchmark::State& state) { RecordWrites(state, downTarget, "down"); }
void WriteDatabaseUnreachable(benchmark::State& state) { RecordWrites(state, silentTarget, "unreachable"); }

void SyncTenThousand(benchmark::State& state) {
    constexpr std::size_t count = 10000;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path log = FreshLog("sync");
        {
            std::ofstream out(log);
            for (std::size_t i = 0; i < count; ++i) {
                auto r = Record();
                r.id = benchory::NewAuditWriteId();
                r.time = benchory::AuditTimeNow();
                r.host = "bench";
                out << benchory::AuditRecordToJson(r) << "\n";
            }
        }
        state.ResumeTiming();
        const auto result = benchory::SendAuditBacklog(log, upTarget);
        if (!result.ok || result.sent != count) state.SkipWithError(result.error.c_str());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * count));
}

BENCHMARK(WriteNoDatabase)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteDatabaseUp)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteDatabaseDown)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteDatabaseUnreachable)->Unit(benchmark::kMicrosecond);
BENCHMARK(SyncTenThousand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto pg = std::make_unique<benchory::testing::PgServer>();
    std::string error;
    if (!pg->Create(&error)) {
        std::fprintf(stderr, "no PostgreSQL server: %s\n", error.c_str());
        return 1;
    }
    server = pg.get();
    upTarget = pg->Target("postgres", "postgres");
    // The table, made the way an administrator makes it.
    {
        auto db = benchory::AuditDatabase::Connect(upTarget, &error);
        if (!db || !db->InitSchema(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    // Down: a socket folder where no server listens, refused at once.
    fs::create_directories(pg->folder() / "nothing");
    downTarget = "host=" + (pg->folder() / "nothing").string() + " user=postgres dbname=postgres";
    // Unreachable: a port that takes the connection and never answers.
    silentSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(silentSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(silentSocket, 64);
    ::getsockname(silentSocket, reinterpret_cast<sockaddr*>(&address), &length);
    silentTarget = "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) + " user=postgres dbname=postgres";

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::close(silentSocket);
    return 0;
}
