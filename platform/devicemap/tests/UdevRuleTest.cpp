// The udev rule is checked for syntax (no udevd is needed), and the commands it
// runs are run against a scratch device map with the real helper.
#include "DeviceMap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace benchory::devicemap {
namespace {
namespace fs = std::filesystem;

struct Token {
    std::string key, attr, op, value;
};

// Splits a rule line at the commas that stand outside quotes.
std::vector<std::string> SplitRule(const std::string& line) {
    std::vector<std::string> parts;
    std::string cur;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// Returns the tokens of the file's rules; every fault is an EXPECT failure.
std::vector<std::vector<Token>> ParseRules(const fs::path& file) {
    static const std::regex tokenRe(R"(^\s*([A-Z_]+)(\{([^}]+)\})?\s*(==|!=|\+=|-=|:=|=)\s*\"([^\"]*)\"\s*$)");
    static const std::set<std::string> matchOnly{"ACTION", "DEVPATH", "KERNEL", "KERNELS", "SUBSYSTEM",
                                                 "SUBSYSTEMS", "DRIVER", "DRIVERS", "ATTRS", "TAGS",
                                                 "TEST", "PROGRAM", "RESULT", "CONST"};
    static const std::set<std::string> assignOnly{"GOTO", "LABEL", "RUN", "IMPORT", "OPTIONS",
                                                  "OWNER", "GROUP", "MODE", "NAME", "SYMLINK"};
    static const std::set<std::string> either{"ENV", "ATTR", "TAG", "SYSCTL"};
    std::vector<std::vector<Token>> rules;
    std::ifstream in(file);
    EXPECT_TRUE(in) << file;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
            continue;
        EXPECT_NE(line.back(), '\\') << "line " << number << ": continuation lines are not used";
        std::vector<Token> rule;
        for (const auto& part : SplitRule(line)) {
            std::smatch m;
            if (!std::regex_match(part, m, tokenRe)) {
                ADD_FAILURE() << "line " << number << ": cannot parse \"" << part << "\"";
                continue;
            }
            Token t{m[1], m[3], m[4], m[5]};
            bool isMatch = t.op == "==" || t.op == "!=";
            if (matchOnly.count(t.key)) {
                EXPECT_TRUE(isMatch) << "line " << number << ": " << t.key;
            } else if (assignOnly.count(t.key)) {
                EXPECT_FALSE(isMatch) << "line " << number << ": " << t.key;
            } else {
                EXPECT_TRUE(either.count(t.key)) << "line " << number << ": unknown key " << t.key;
            }
            bool needsAttr = t.key == "ATTR" || t.key == "ATTRS" || t.key == "ENV" || t.key == "SYSCTL";
            EXPECT_EQ(needsAttr, !t.attr.empty()) << "line " << number << ": " << t.key;
            rule.push_back(t);
        }
        rules.push_back(rule);
    }
    return rules;
}

std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

int RunTool(std::vector<std::string> args, const fs::path& root) {
    std::string tool = std::string(BENCHORY_PROGRAM_DIR) + "/benchory-devicemap";
    args.insert(args.begin(), tool);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore{"BENCHORY_DEVICEMAP=" + root.string()};
    std::vector<char*> envp{envStore[0].data(), nullptr};
    pid_t pid;
    if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DeviceMapUdevRule, ParsesAndJumpsOnlyToItsLabels) {
    auto rules = ParseRules(BENCHORY_UDEV_RULES);
    ASSERT_FALSE(rules.empty());
    std::set<std::string> gotos, labels;
    bool ignoresModemManager = false;
    for (const auto& rule : rules)
        for (const auto& t : rule) {
            if (t.key == "GOTO") gotos.insert(t.value);
            if (t.key == "LABEL") labels.insert(t.value);
            if (t.key == "ENV" && t.attr == "ID_MM_DEVICE_IGNORE" && t.op == "=" && t.value == "1")
                ignoresModemManager = true;
        }
    EXPECT_EQ(gotos, labels);
    EXPECT_TRUE(ignoresModemManager);
}

TEST(DeviceMapUdevRule, ItsCommandsRegisterAndRemoveThePort) {
    char tmpl[] = "/tmp/udev-rule-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path root = tmpl;
    // What udev would substitute for a phone on ttyACM0.
    std::map<std::string, std::string> subst{{"%k", "ttyACM0"}, {"$devnode", "/dev/ttyACM0"}};
    std::map<std::string, int> runs;
    auto run = [&](const Token& t) {
        auto w = Words(t.value);
        ASSERT_GE(w.size(), 2u);
        EXPECT_EQ(w[0], "benchory-devicemap");
        std::vector<std::string> args(w.begin() + 1, w.end());
        for (auto& a : args)
            if (subst.count(a)) a = subst[a];
        EXPECT_EQ(RunTool(args, root), 0) << t.value;
        ++runs[args[0]];
    };
    auto rules = ParseRules(BENCHORY_UDEV_RULES);
    for (const char* action : {"add", "remove"})
        for (const auto& rule : rules)
            for (const auto& t : rule)
                if (t.key == "RUN") {
                    bool forAction = false;
                    for (const auto& m : rule)
                        if (m.key == "ACTION" && m.op == "==" && m.value == action) forAction = true;
                    if (forAction) run(t);
                    if (std::string(action) == "add" && forAction) {
                        auto key = SerialCommKey::Open(root);
                        ASSERT_TRUE(key);
                        ASSERT_EQ(key->values().size(), 1u);
                        EXPECT_TRUE(key->values()[0].name.starts_with("\\Device\\QE_COM"));
                        EXPECT_EQ(ResolveComName(root, key->values()[0].data), fs::path("/dev/ttyACM0"));
                    }
                }
    EXPECT_EQ(runs["udev-add"], 1);
    EXPECT_EQ(runs["udev-remove"], 1);
    auto key = SerialCommKey::Open(root);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->values().empty());
    EXPECT_NE(RunTool({"udev-add", "../x", "/dev/null"}, root), 0);
    fs::remove_all(root);
}

}  // namespace
}  // namespace benchory::devicemap
