// The phone that Corvane's tests talk to, behind a small interface: today
// the remote-API server in the test process on a temporary root folder; the
// emulator process can take its place without touching the tests.
#pragma once

#include "RapiServer.h"
#include "TestProcess.h"
#include "TestRapiHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvanetest {

class Phone {
public:
    virtual ~Phone() = default;
    // The phone's file system as seen from this machine.
    virtual std::filesystem::path root() const = 0;
    virtual void setAnswering(bool answering) = 0;
    virtual void setFaults(const tavik::sim::RapiFaults& faults) = 0;
    // Drops the connection at the request after the next n.
    virtual void dropConnectionAfterRequests(int n) = 0;
    // The command lines of the programs started so far.
    virtual std::vector<std::string> startedCommandLines() const = 0;
};

class InProcessPhone : public Phone {
public:
    InProcessPhone(const std::filesystem::path& runtimeDir, const std::filesystem::path& root)
        : host_(root), server_(host_, runtimeDir / "rapi.sock") {
        std::filesystem::create_directories(root / "Windows" / "System");
        rapitest::WriteFile(root / "Windows" / "System" / "System.mky", "");
        std::filesystem::create_directories(root / "Program Files");
        std::string error;
        EXPECT_TRUE(server_.start(&error)) << error;
    }
    std::filesystem::path root() const override { return host_.phoneRoot(); }
    void setAnswering(bool answering) override { host_.setAnswering(answering); }
    void setFaults(const tavik::sim::RapiFaults& faults) override { host_.setFaults(faults); }
    void dropConnectionAfterRequests(int n) override { host_.dropConnectionAfterRequests(n); }
    std::vector<std::string> startedCommandLines() const override {
        std::vector<std::string> lines;
        for (const auto& start : host_.starts()) lines.push_back(start.commandLine);
        return lines;
    }

private:
    rapitest::TestRapiHost host_;
    tavik::sim::RapiServer server_;
};

// What one run of Corvane gave.
struct Call {
    std::string out;  // Corvane's standard output
    std::string connect;  // "0x........" when the run connected
    int result = -1;
    std::string err;
};

class CorvaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(runtimeDir);
        std::filesystem::permissions(runtimeDir, std::filesystem::perms::owner_all);
        std::filesystem::create_directory(pc);
        ::setenv("TAVIK_SIM_DIR", runtimeDir.c_str(), 1);
        phone = std::make_unique<InProcessPhone>(runtimeDir, dir.path() / "phone");
    }

    // Runs Corvane in a process of its own: connected first unless
    // connectMs is 0, with input on its standard input.
    Call Corvane(std::vector<std::string> args, const std::string& input = "", unsigned connectMs = 5000,
                 std::vector<std::string> options = {}) {
        std::vector<std::string> argv{CORVANE_CALL};
        argv.insert(argv.end(), options.begin(), options.end());
        if (connectMs > 0) {
            argv.push_back("--connect");
            argv.push_back(std::to_string(connectMs));
        }
        argv.insert(argv.end(), args.begin(), args.end());
        const rapitest::ProcessResult run = rapitest::RunProgram(argv, input);
        Call call;
        call.out = run.out;
        call.err = run.err;
        if (const auto at = run.err.find("connect="); at != std::string::npos) call.connect = run.err.substr(at + 8, 10);
        if (const auto at = run.err.find("result="); at != std::string::npos) call.result = std::stoi(run.err.substr(at + 7));
        return call;
    }

    rapitest::TempDir dir;
    std::filesystem::path runtimeDir = dir.path() / "run";
    std::filesystem::path pc = dir.path() / "pc";
    std::unique_ptr<Phone> phone;
};

}  // namespace corvanetest
