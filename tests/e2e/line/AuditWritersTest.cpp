// Many processes append to one audit log at the same time, as the workers of
// a parallel run do: every record arrives whole, on a line of its own, once.
#include "AuditLog.h"
#include "AuditReader.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Six forked children each append 40 records to the same log at once; the parent then requires all
// 240 writeIds to come back exactly once, with no damaged line and no torn tail.
TEST(AuditWriters, ProcessesWritingTogetherLoseAndTearNothing) {
    std::string pattern = (fs::temp_directory_path() / "benchory-audit-writers-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so pattern must be a mutable string; afterwards it
    // names the new directory.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path log = fs::path(pattern) / "audit.jsonl";
    constexpr int writers = 6;
    constexpr int recordsEach = 40;

    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // Child branch: it counts failed appends and leaves through _exit, which skips the atexit
        // handlers and static destructors of the copied test process.
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < recordsEach; ++i) {
                benchory::AuditRecord record;
                record.source = "benchory-cli";
                record.road = "diagnostic";
                record.port = "COM" + std::to_string(w + 3);
                record.operation = "stations set";
                // writeId "w-i" is unique across all children, e.g. writer 3's eighteenth record
                // is "3-17".
                record.writeId = std::to_string(w) + "-" + std::to_string(i);
                // Long enough that a torn write would show.
                record.written = {{"fsn", std::string(3000, char('A' + w))}};
                record.outcome = benchory::AuditOutcome::ok;
                if (!benchory::AppendAudit(log, record)) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Every child is reaped; exit status 0 means each of its 40 AppendAudit calls returned true.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    auto content = benchory::ReadAuditLog(log);
    ASSERT_TRUE(content.ok) << content.error;
    EXPECT_EQ(content.damagedLines, 0u);
    EXPECT_FALSE(content.tornTail);
    std::map<std::string, int> seen;
    for (const auto& record : content.records) {
        ++seen[record.writeId];
        // std::stoi stops at the '-', so "3-17" yields writer 3, whose port must be COM6 and whose
        // field must be all 'D'.
        const int w = std::stoi(record.writeId);
        EXPECT_EQ(record.port, "COM" + std::to_string(w + 3));
        ASSERT_EQ(record.written.size(), 1u);
        EXPECT_EQ(record.written[0].second, std::string(3000, char('A' + w)));
    }
    // writers * recordsEach = 240 distinct ids; together with the per-id count of 1 this proves
    // none was lost or duplicated.
    EXPECT_EQ(seen.size(), std::size_t(writers * recordsEach));
    for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(pattern, ec);
}

}  // namespace
