#include "AuditLog.h"
#include "AuditReader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace benchory {
namespace {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "benchory-audit-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

AuditRecord SampleRecord(int sequence, std::size_t messageSize = 16) {
    AuditRecord r;
    r.source = "benchory-cli";
    r.road = "diagnostic";
    r.port = "COM7";
    r.operation = "identity set";
    r.written = {{"sequence", std::to_string(sequence)}, {"imei", "490154203237518"}};
    r.before.fsn = "SN-0001";
    r.after.fsn = "SN-0001";
    r.after.imei = "490154203237518";
    r.outcome = AuditOutcome::ok;
    r.messages = {std::string(messageSize, 'x')};
    return r;
}

int SequenceOf(const AuditRecord& r) { return std::stoi(r.written.at(0).second); }

void AppendRaw(const fs::path& log, const std::string& bytes) {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << bytes;
}

TEST(AuditLogPath, FollowsTheEnvironmentRule) {
    struct Case {
        const char* auditLog;
        const char* xdgStateHome;
        const char* home;
        const char* expected;
    };
    static const Case cases[] = {
        {"/var/log/line3.jsonl", "/state", "/home/op", "/var/log/line3.jsonl"},
        {"", "/state", "/home/op", "/state/benchory/audit.jsonl"},
        {nullptr, "/state", "/home/op", "/state/benchory/audit.jsonl"},
        {nullptr, "relative/state", "/home/op", "/home/op/.local/state/benchory/audit.jsonl"},
        {nullptr, "", "/home/op", "/home/op/.local/state/benchory/audit.jsonl"},
        {nullptr, nullptr, "/home/op", "/home/op/.local/state/benchory/audit.jsonl"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AuditLogPathFrom(c.auditLog, c.xdgStateHome, c.home), fs::path(c.expected))
            << (c.auditLog ? c.auditLog : "(null)") << " " << (c.xdgStateHome ? c.xdgStateHome : "(null)");
}

TEST(AuditLog, RecordsReadBackAsWrittenOneLineEach) {
    TempFolder tmp;
    const fs::path log = tmp.path() / "state" / "benchory" / "audit.jsonl";

    AuditRecord full = SampleRecord(1);
    full.time = "2024-05-01T12:00:00.000Z";
    full.host = "line3";
    full.before.stations = {{"Calibration", "To do"}, {"Write IMEI", "To do"}};
    full.after.stations = {{"Calibration", "Done"}, {"Write IMEI", "Done"}};
    full.messages = {"Write BT Addr ok!\t", "line\nbreak \"quoted\" 进入刷机模式"};
    AuditRecord remote;
    remote.time = "2024-05-01T12:00:01.000Z";
    remote.host = "line3";
    remote.source = "benchory";
    remote.road = "remote";
    remote.operation = "download-mode";
    remote.written = {{"download-flag", "0xFFFF0000"}};
    remote.outcome = AuditOutcome::lost;

    std::string error;
    ASSERT_TRUE(AppendAudit(log, full, &error)) << error;
    ASSERT_TRUE(AppendAudit(log, remote, &error)) << error;

    auto content = ReadAuditLog(log);
    ASSERT_TRUE(content.ok) << content.error;
    EXPECT_EQ(content.damagedLines, 0u);
    EXPECT_FALSE(content.tornTail);
    ASSERT_EQ(content.records.size(), 2u);
    // Each record gets an id of its own on the way in: the database's key.
    EXPECT_EQ(content.records[0].id.size(), 36u);
    EXPECT_EQ(content.records[1].id.size(), 36u);
    EXPECT_NE(content.records[0].id, content.records[1].id);
    full.id = content.records[0].id;
    remote.id = content.records[1].id;
    EXPECT_EQ(content.records[0], full);
    EXPECT_EQ(content.records[1], remote);

    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

    // The log holds identities: closed to other users.
    struct stat st{};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AuditLog, FillsTimeAndHostAndStoresTextThatIsNotUtf8) {
    TempFolder tmp;
    const fs::path log = tmp.path() / "audit.jsonl";
    AuditRecord r = SampleRecord(0);
    r.before.fsn = std::string("SN\xff\xfe", 4);
    ASSERT_TRUE(AppendAudit(log, r));
    auto content = ReadAuditLog(log);
    ASSERT_EQ(content.records.size(), 1u);
    EXPECT_EQ(content.records[0].time.size(), std::string("2024-05-01T12:00:00.000Z").size());
    EXPECT_EQ(content.records[0].time.back(), 'Z');
    EXPECT_FALSE(content.records[0].host.empty());
    ASSERT_TRUE(content.records[0].before.fsn);
    EXPECT_EQ(content.records[0].before.fsn->substr(0, 2), "SN");
}

TEST(AuditLog, StationNameFromTheEnvironmentIsTheHostOrTheWriteIsRefused) {
    struct Case {
        const char* name;
        std::string station;
        bool accepted;
    };
    const Case cases[] = {
        {"a name", "line-2 bench 'B'", true},
        {"64 bytes", std::string(64, 's'), true},
        {"65 bytes", std::string(65, 's'), false},
        {"a line end", "line-2\nforged", false},
        {"an escape sequence", "line-2\x1b[2J", false},
        {"not ASCII", "line-\xe8\xbf\x9b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp;
        const fs::path log = tmp.path() / "audit.jsonl";
        ::setenv("BENCHORY_STATION", c.station.c_str(), 1);
        std::string checkError, appendError;
        EXPECT_EQ(CheckAuditLogWritable(log, &checkError), c.accepted) << checkError;
        EXPECT_EQ(AppendAudit(log, SampleRecord(0), &appendError), c.accepted) << appendError;
        ::unsetenv("BENCHORY_STATION");
        const auto content = ReadAuditLog(log);
        if (c.accepted) {
            ASSERT_EQ(content.records.size(), 1u);
            EXPECT_EQ(content.records[0].host, c.station);
        } else {
            EXPECT_TRUE(content.records.empty());
            EXPECT_NE(appendError.find("BENCHORY_STATION"), std::string::npos) << appendError;
        }
    }
}

TEST(AuditLog, TornLastLineKeepsEveryRecordAroundIt) {
    TempFolder tmp;
    const fs::path log = tmp.path() / "audit.jsonl";
    ASSERT_TRUE(AppendAudit(log, SampleRecord(0)));
    ASSERT_TRUE(AppendAudit(log, SampleRecord(1)));
    const std::string line = AuditRecordToJson(SampleRecord(2));
    AppendRaw(log, line.substr(0, line.size() / 2));

    auto torn = ReadAuditLog(log);
    EXPECT_TRUE(torn.ok);
    EXPECT_TRUE(torn.tornTail);
    EXPECT_EQ(torn.damagedLines, 1u);
    ASSERT_EQ(torn.records.size(), 2u);

    // The next record must not be glued to the torn fragment.
    ASSERT_TRUE(AppendAudit(log, SampleRecord(3)));
    auto repaired = ReadAuditLog(log);
    EXPECT_FALSE(repaired.tornTail);
    EXPECT_EQ(repaired.damagedLines, 1u);
    ASSERT_EQ(repaired.records.size(), 3u);
    EXPECT_EQ(SequenceOf(repaired.records[2]), 3);
}

TEST(AuditLog, DamagedLinesAreCountedNotFatal) {
    TempFolder tmp;
    const fs::path log = tmp.path() / "audit.jsonl";
    ASSERT_TRUE(AppendAudit(log, SampleRecord(0)));
    AppendRaw(log, "not json\n{\"time\": 5}\n[]\n\n");
    ASSERT_TRUE(AppendAudit(log, SampleRecord(1)));
    auto content = ReadAuditLog(log);
    EXPECT_TRUE(content.ok);
    EXPECT_EQ(content.damagedLines, 3u);
    EXPECT_EQ(content.records.size(), 2u);
}

TEST(AuditLog, MissingLogIsEmptyAndUnusablePathsAreReported) {
    TempFolder tmp;
    auto empty = ReadAuditLog(tmp.path() / "none.jsonl");
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.records.empty());

    const fs::path file = tmp.path() / "plain-file";
    AppendRaw(file, "x");
    const fs::path folder = tmp.path() / "folder";
    fs::create_directory(folder);
    for (const fs::path& log : {file / "audit.jsonl", folder, fs::path()}) {
        std::string error;
        EXPECT_FALSE(CheckAuditLogWritable(log, &error)) << log;
        EXPECT_FALSE(AppendAudit(log, SampleRecord(0), &error)) << log;
        EXPECT_FALSE(error.empty()) << log;
    }
    std::string error;
    EXPECT_TRUE(CheckAuditLogWritable(tmp.path() / "new" / "audit.jsonl", &error)) << error;
    EXPECT_TRUE(fs::exists(tmp.path() / "new" / "audit.jsonl"));
}

// Line ends in the file as far as it reached when asked: it grows meanwhile.
std::size_t LineEnds(const fs::path& log) {
    std::error_code ec;
    const auto size = fs::file_size(log, ec);
    if (ec) return 0;
    std::string bytes(size, '\0');
    std::ifstream in(log, std::ios::binary);
    in.read(bytes.data(), std::streamsize(size));
    return std::size_t(std::count(bytes.begin(), bytes.end(), '\n'));
}

// Children append records numbered from 0 until stopped; each record is one
// line of about size bytes, so a kill can land inside a write.
pid_t StartWriter(const fs::path& log, int first, int count, std::size_t size) {
    pid_t pid = ::fork();
    if (pid == 0) {
        for (int i = first; count < 0 || i < first + count; ++i)
            if (!AppendAudit(log, SampleRecord(i, size))) ::_exit(1);
        ::_exit(0);
    }
    return pid;
}

// The file's last byte while a writer appends: anything but a line end
// means a record is being written at this moment.
bool InsideARecord(const fs::path& log) {
    std::ifstream in(log, std::ios::binary | std::ios::ate);
    const auto size = in.tellg();
    if (size <= 0) return false;
    in.seekg(size - std::streamoff(1));
    return in.get() != '\n';
}

TEST(AuditLog, SurvivesItsWriterKilledMidWrite) {
    TempFolder tmp;
    const fs::path log = tmp.path() / "audit.jsonl";
    constexpr std::size_t size = 1 << 20;
    const pid_t writer = StartWriter(log, 0, -1, size);
    ASSERT_GT(writer, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (LineEnds(log) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Aim the kill at a write in progress; after a while, take any moment.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!InsideARecord(log) && std::chrono::steady_clock::now() < deadline) {
    }
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto afterKill = ReadAuditLog(log);
    ASSERT_TRUE(afterKill.ok);
    ASSERT_GE(afterKill.records.size(), 3u);
    EXPECT_LE(afterKill.damagedLines, 1u);
    for (std::size_t i = 0; i < afterKill.records.size(); ++i) {
        EXPECT_EQ(SequenceOf(afterKill.records[i]), int(i));
        EXPECT_EQ(afterKill.records[i].messages.at(0).size(), size);
    }

    ASSERT_TRUE(AppendAudit(log, SampleRecord(-1)));
    auto next = ReadAuditLog(log);
    ASSERT_EQ(next.records.size(), afterKill.records.size() + 1);
    EXPECT_EQ(SequenceOf(next.records.back()), -1);
    EXPECT_EQ(next.damagedLines, afterKill.damagedLines);
}

TEST(AuditLog, ConcurrentWritersNeverInterleave) {
    TempFolder tmp;
    const fs::path log = tmp.path() / "audit.jsonl";
    constexpr int writers = 4, each = 25;
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) pids.push_back(StartWriter(log, w * 1000, each, 16 * 1024));
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto content = ReadAuditLog(log);
    EXPECT_EQ(content.damagedLines, 0u);
    ASSERT_EQ(content.records.size(), std::size_t(writers * each));
    std::vector<int> next(writers);
    for (int w = 0; w < writers; ++w) next[w] = w * 1000;
    for (const auto& r : content.records) {
        int seq = SequenceOf(r);
        EXPECT_EQ(seq, next[seq / 1000]++) << "records of one writer out of order";
    }
}

}  // namespace
}  // namespace benchory

namespace benchory {
namespace {

TEST(AuditRecordFields, ValuesThatAreNotTextAreKeptAsExactBytes) {
    struct Case {
        const char* what;
        std::string bytes;
        bool asHex;
        bool erased;
    };
    const Case cases[] = {
        {"erased FSN", std::string(64, '\xff'), true, true},
        {"not UTF-8", std::string("SN\xff\xfe", 4), true, false},
        {"one erased byte", std::string(1, '\xff'), true, true},
        {"overlong slash", std::string("\xc0\xaf", 2), true, false},
        {"plain text", "SN-0001", false, false},
        {"escape sequence", "\x1b[2J", false, false},
        {"UTF-8 text", "\xe8\xbf\x9b\xe5\x85\xa5", false, false},
    };
    for (const auto& c : cases) {
        AuditRecord r = SampleRecord(1);
        r.before.fsn = c.bytes;
        r.written = {{"fsn", c.bytes}};
        const std::string line = AuditRecordToJson(r);
        const auto j = nlohmann::json::parse(line);
        for (const auto& field : {j["before"]["fsn"], j["written"]["fsn"]}) {
            if (c.asHex) {
                ASSERT_TRUE(field.is_object()) << c.what << ": " << line;
                EXPECT_EQ(field["hex"], HexBytes(c.bytes)) << c.what;
                EXPECT_EQ(field["erased"], c.erased) << c.what;
            } else {
                EXPECT_EQ(field, c.bytes) << c.what;
            }
        }
        const auto back = AuditRecordFromJson(line);
        ASSERT_TRUE(back) << c.what;
        EXPECT_EQ(back->before.fsn, c.bytes) << c.what;
        EXPECT_EQ(back->written.at(0).second, c.bytes) << c.what;
    }
    EXPECT_EQ(HexBytes(std::string("\x00\xab\xff", 3)), "00abff");
}

TEST(AuditRecordFields, OnlyWhatIsKnownIsStated) {
    AuditRecord r = SampleRecord(1);
    r.before = {};
    r.after = {};
    auto j = nlohmann::json::parse(AuditRecordToJson(r));
    EXPECT_FALSE(j.contains("before"));
    EXPECT_FALSE(j.contains("after"));
    EXPECT_FALSE(j.contains("lastRead"));

    r.reportsLastRead = true;
    j = nlohmann::json::parse(AuditRecordToJson(r));
    ASSERT_TRUE(j.contains("lastRead"));
    EXPECT_TRUE(j["lastRead"].is_null());

    r.lastRead = AuditReading{"2024-05-01T12:00:00.000Z", {}};
    r.lastRead->identity.imei = "490154203237518";
    r.lastRead->identity.stations = {{"Calibration", "Done"}};
    const std::string line = AuditRecordToJson(r);
    j = nlohmann::json::parse(line);
    EXPECT_EQ(j["lastRead"]["time"], "2024-05-01T12:00:00.000Z");
    EXPECT_EQ(j["lastRead"]["imei"], "490154203237518");
    const auto back = AuditRecordFromJson(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
}

AuditRecord Step(const std::string& writeId, AuditOutcome outcome, int sequence) {
    AuditRecord r = SampleRecord(sequence);
    r.writeId = writeId;
    r.outcome = outcome;
    return r;
}

TEST(AuditLog, PendingRecordsPairWithTheirOutcomes) {
    TempFolder tmp;
    const fs::path log = tmp.path() / "audit.jsonl";
    AuditRecord old = SampleRecord(0);  // a record of a log written before writes had ids
    const std::string a = NewAuditWriteId(), b = NewAuditWriteId(), c = NewAuditWriteId();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 36u);
    const AuditRecord records[] = {
        old,
        Step(a, AuditOutcome::pending, 1),
        Step(b, AuditOutcome::pending, 2),  // two stations' writes interleave
        Step(b, AuditOutcome::failed, 2),
        Step(a, AuditOutcome::ok, 1),
        Step(c, AuditOutcome::pending, 3),  // the program died during this write
    };
    for (const auto& r : records) ASSERT_TRUE(AppendAudit(log, r));

    const auto content = ReadAuditLog(log);
    ASSERT_EQ(content.records.size(), 6u);
    ASSERT_EQ(content.writes.size(), 4u);
    struct Expect {
        int sequence;
        AuditOutcome outcome;
        bool finished;
        bool started;
    };
    const Expect expected[] = {
        {0, AuditOutcome::ok, true, false},
        {1, AuditOutcome::ok, true, true},
        {2, AuditOutcome::failed, true, true},
        {3, AuditOutcome::pending, false, true},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& w = content.writes[i];
        EXPECT_EQ(SequenceOf(w.record), expected[i].sequence) << i;
        EXPECT_EQ(w.record.outcome, expected[i].outcome) << i;
        EXPECT_EQ(w.finished, expected[i].finished) << i;
        EXPECT_EQ(!w.startTime.empty(), expected[i].started) << i;
    }
}

}  // namespace
}  // namespace benchory
