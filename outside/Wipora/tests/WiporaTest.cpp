// Wipora.exe run as the phone runs it, against a real emulated phone.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TavikSim.h"

namespace {

using tavik::sim::testing::TavikSim;

struct WiporaRun {
    int exitCode = -1;
    std::string debugOutput;
};

WiporaRun RunWipora(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    std::vector<std::string> args{"\\Program Files\\Wipora.exe"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = environment;
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int err[2];
    if (::pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    pid_t pid;
    const int rc = ::posix_spawn(&pid, WIPORA_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    WiporaRun run;
    char buffer[1024];
    for (ssize_t n; rc == 0 && (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
        run.debugOutput.append(buffer, n);
    ::close(err[0]);
    if (rc != 0) return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<std::string> PhoneEnvironment(const TavikSim& sim) {
    return {"TAVIK_PHONE_ROOT=" + sim.phoneRoot().string(),
            "TAVIK_PHONE_STORES=" + sim.storeList().string(),
            "TAVIK_PHONE_CONTROL=" + sim.controlSocket().string()};
}

TEST(Wipora, ArgumentTwoRestartsThePhone) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    int boots = 1;
    // The phone hands over its command line unsplit; quotes group.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"2"}, {"\"2\""}, {"  2 "}, {"2 extra"}}) {
        const WiporaRun run = RunWipora(arguments, PhoneEnvironment(sim));
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_NE(run.debugOutput.find("restarting the phone"), std::string::npos) << run.debugOutput;
        EXPECT_EQ(run.debugOutput.find("failed"), std::string::npos) << run.debugOutput;
        ASSERT_TRUE(sim.waitBooted());
        EXPECT_EQ(sim.status()["boot-count"], std::to_string(++boots)) << arguments[0];
    }
    EXPECT_TRUE(sim.waitForLog("restart (restart requested on the control socket)"));
}

TEST(Wipora, OtherArgumentsAreReportedAndIgnored) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"1"}, {"22"}, {"\"2 \""}, {"3", "2"}}) {
        const WiporaRun run = RunWipora(arguments, PhoneEnvironment(sim));
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_NE(run.debugOutput.find("selects nothing, nothing done"), std::string::npos)
            << run.debugOutput;
    }
    EXPECT_EQ(sim.status()["boot-count"], "1");
}

TEST(Wipora, NoPhoneToRestartIsReportedWithExitCodeZero) {
    const WiporaRun run = RunWipora({"2"}, {});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.debugOutput.find("restart failed"), std::string::npos) << run.debugOutput;
}

}  // namespace
