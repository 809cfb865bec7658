// An emulated phone, a temporary folder with the audit log, and runs of the
// real benchory-cli against them.
#pragma once

#include "AuditReader.h"
#include "CliProcess.h"
#include "TavikSim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace benchory::cli::testing {

namespace fs = std::filesystem;
using nlohmann::json;

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "benchory-cli-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tmp = pattern;
        auditLog = tmp / "state" / "audit.jsonl";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    // The phone booted in the given mode; a long enough boot delay that a
    // restart can be seen.
    void StartPhone(const std::string& mode, int bootDelayMs = 50) {
        tavik::sim::testing::SimOptions options;
        options.mode = mode;
        options.bootDelayMs = bootDelayMs;
        std::string error;
        ASSERT_TRUE(sim.start(options, &error)) << error;
    }

    CliSetup Cli(bool terminal = false) const {
        CliSetup setup;
        setup.simDir = sim.runtimeDir();
        setup.auditLog = auditLog;
        setup.terminal = terminal;
        return setup;
    }

    CliOutcome Run(const std::vector<std::string>& args, bool terminal = false) {
        return RunCli(Cli(terminal), args);
    }

    // The outcome record of each write; every write left its pending record
    // first and an outcome after.
    std::vector<AuditRecord> AuditRecords() const {
        auto content = ReadAuditLog(auditLog);
        EXPECT_TRUE(content.ok) << content.error;
        EXPECT_EQ(content.damagedLines, 0u);
        std::vector<AuditRecord> outcomes;
        for (const auto& w : content.writes) {
            EXPECT_TRUE(w.finished) << w.record.operation;
            EXPECT_FALSE(w.startTime.empty()) << w.record.operation;
            outcomes.push_back(w.record);
        }
        return outcomes;
    }

    std::string Dump(const std::string& key) const {
        auto values = sim.dump();
        auto it = values.find(key);
        return it == values.end() ? "(missing " + key + ")" : it->second;
    }

    int BootCount() const { return std::stoi(sim.status()["boot-count"]); }

    // Polls until test holds or the time is up.
    template <typename Test>
    static bool Eventually(Test test, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (test()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    tavik::sim::testing::TavikSim sim;
    fs::path tmp;
    fs::path auditLog;
};

// The outcome in the failure message of an expectation.
inline std::string Describe(const CliOutcome& o) {
    return "exit " + std::to_string(o.exitCode) + "\nstdout: " + o.out + "\nstderr: " + o.err;
}

}  // namespace benchory::cli::testing
