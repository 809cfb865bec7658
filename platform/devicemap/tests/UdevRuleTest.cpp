// The udev rule is checked for syntax (no udevd is needed), and the commands it
// runs are run against a scratch device map with the real helper.
#include "DeviceMap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace benchory::devicemap {
namespace {
namespace fs = std::filesystem;

// One key-operator-value pair of a rule line. key is the upper-case name, attr is the text inside
// braces (empty when there are none), op is the operator and value is the quoted text without its
// quotes.
struct Token {
    std::string key, attr, op, value;
};

// Splits a rule line at the commas that stand outside quotes.
std::vector<std::string> SplitRule(const std::string& line) {
    std::vector<std::string> parts;
    std::string cur;
    bool quoted = false;
    for (char c : line) {
        // A quote toggles the state, so a comma inside a quoted value such as RUN+="a, b" stays
        // part of that token.
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The text after the last comma is pushed even when it is empty, so a trailing comma yields an
    // empty part, which ParseRules then reports as unparsable.
    parts.push_back(cur);
    return parts;
}

// Returns the tokens of the file's rules; every fault is an EXPECT failure.
std::vector<std::vector<Token>> ParseRules(const fs::path& file) {
    // Group 1 is the key, group 3 the attribute inside braces, group 4 the operator and group 5
    // the value. Blanks around the token are allowed, and the value must be double-quoted with no
    // quote inside it.
    static const std::regex tokenRe(R"(^\s*([A-Z_]+)(\{([^}]+)\})?\s*(==|!=|\+=|-=|:=|=)\s*\"([^\"]*)\"\s*$)");
    // Keys that may only be compared, keys that may only be assigned, and keys that allow both.
    // Any other key is reported as unknown.
    static const std::set<std::string> matchOnly{"ACTION", "DEVPATH", "KERNEL", "KERNELS", "SUBSYSTEM",
                                                 "SUBSYSTEMS", "DRIVER", "DRIVERS", "ATTRS", "TAGS",
                                                 "TEST", "PROGRAM", "RESULT", "CONST"};
    static const std::set<std::string> assignOnly{"GOTO", "LABEL", "RUN", "IMPORT", "OPTIONS",
                                                  "OWNER", "GROUP", "MODE", "NAME", "SYMLINK"};
    static const std::set<std::string> either{"ENV", "ATTR", "TAG", "SYSCTL"};
    std::vector<std::vector<Token>> rules;
    std::ifstream in(file);
    // A missing file fails the test, but getline then reads nothing and an empty list is returned.
    EXPECT_TRUE(in) << file;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Blank lines, and lines whose first non-blank character is '#', produce no rule.
        if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
            continue;
        // The line is non-blank here, so back() is valid. A trailing backslash would join the next
        // line in udev, while this parser reads each line alone.
        EXPECT_NE(line.back(), '\\') << "line " << number << ": continuation lines are not used";
        std::vector<Token> rule;
        for (const auto& part : SplitRule(line)) {
            std::smatch m;
            // A part that fails the pattern is reported and dropped, and the rest of the line is
            // still checked.
            if (!std::regex_match(part, m, tokenRe)) {
                ADD_FAILURE() << "line " << number << ": cannot parse \"" << part << "\"";
                continue;
            }
            // m[3] is empty when the key has no braces, since an unmatched group yields an empty
            // string.
            Token t{m[1], m[3], m[4], m[5]};
            // For example, ACTION=="add" passes, while ACTION="add" fails because ACTION is
            // match-only.
            bool isMatch = t.op == "==" || t.op == "!=";
            if (matchOnly.count(t.key)) {
                EXPECT_TRUE(isMatch) << "line " << number << ": " << t.key;
            } else if (assignOnly.count(t.key)) {
                EXPECT_FALSE(isMatch) << "line " << number << ": " << t.key;
            } else {
                EXPECT_TRUE(either.count(t.key)) << "line " << number << ": unknown key " << t.key;
            }
            // ATTR, ATTRS, ENV and SYSCTL need a {name}, and every other key must have none. So
            // KERNEL{x}=="y" fails, and so does ENV=="1".
            bool needsAttr = t.key == "ATTR" || t.key == "ATTRS" || t.key == "ENV" || t.key == "SYSCTL";
            EXPECT_EQ(needsAttr, !t.attr.empty()) << "line " << number << ": " << t.key;
            rule.push_back(t);
        }
        // Each non-comment line becomes one rule, even when all of its parts were dropped.
        rules.push_back(rule);
    }
    return rules;
}

// Splits a RUN value at runs of whitespace. Leading and trailing blanks give no empty words.
std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// Runs the helper with BENCHORY_DEVICEMAP=root, or, with an empty root, with
// the empty environment that udev gives it.
// The helper as built; a test that hides the build tree runs a copy.
std::string toolPath = std::string(BENCHORY_PROGRAM_DIR) + "/benchory-devicemap";

// Spawns the helper with args after the program name and waits for it. Returns its exit code, or
// -1 when the spawn fails or the child does not exit normally, for example when it is killed by a
// signal.
int RunTool(std::vector<std::string> args, const fs::path& root) {
    // toolPath is read at each call, so a child that points toolPath at a copy runs that copy.
    const std::string tool = toolPath;
    args.insert(args.begin(), tool);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // envp points into envStore. With an empty root, envp holds only the terminator, so the helper
    // gets no environment at all, BENCHORY_DEVICEMAP included.
    std::vector<std::string> envStore{"BENCHORY_DEVICEMAP=" + root.string()};
    std::vector<char*> envp{envStore[0].data(), nullptr};
    if (root.empty()) envp = {nullptr};
    pid_t pid;
    // posix_spawn does not search PATH, so the path is used exactly as given.
    if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The two sets are compared for equality, so every GOTO target must be a LABEL and every LABEL
// must be the target of some GOTO. Some token must also set ENV{ID_MM_DEVICE_IGNORE}="1".
TEST(DeviceMapUdevRule, ParsesAndJumpsOnlyToItsLabels) {
    auto rules = ParseRules(BENCHORY_UDEV_RULES);
    // Without this check, a missing or empty rule file would pass the comparison on two empty
    // sets.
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

// Runs the RUN commands of the ACTION=="add" rules, then those of the ACTION=="remove" rules, with
// udev's substitutions, against a scratch map. It checks that the port is present after the add
// and gone after the remove.
TEST(DeviceMapUdevRule, ItsCommandsRegisterAndRemoveThePort) {
    char tmpl[] = "/tmp/udev-rule-test-XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl then holds the created folder's name.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path root = tmpl;
    // What udev would substitute for a phone on ttyACM0.
    std::map<std::string, std::string> subst{{"%k", "ttyACM0"}, {"$devnode", "/dev/ttyACM0"}};
    std::map<std::string, int> runs;
    // Each RUN value must read "benchory-devicemap SUBCOMMAND ...". Words that are exactly %k or
    // $devnode are replaced, so "benchory-devicemap udev-add %k $devnode" runs udev-add ttyACM0
    // /dev/ttyACM0. runs counts the calls per subcommand.
    auto run = [&](const Token& t) {
        auto w = Words(t.value);
        // ASSERT returns from the lambda only, so a too-short command skips its run while the test
        // goes on.
        ASSERT_GE(w.size(), 2u);
        EXPECT_EQ(w[0], "benchory-devicemap");
        std::vector<std::string> args(w.begin() + 1, w.end());
        for (auto& a : args)
            if (subst.count(a)) a = subst[a];
        EXPECT_EQ(RunTool(args, root), 0) << t.value;
        ++runs[args[0]];
    };
    auto rules = ParseRules(BENCHORY_UDEV_RULES);
    // The add rules run before the remove rules, so the removal has a registered port to take
    // away.
    for (const char* action : {"add", "remove"})
        for (const auto& rule : rules)
            for (const auto& t : rule)
                if (t.key == "RUN") {
                    // A RUN token counts for the action only when its own rule line holds
                    // ACTION==action. RUN tokens of other rules never run.
                    bool forAction = false;
                    for (const auto& m : rule)
                        if (m.key == "ACTION" && m.op == "==" && m.value == action) forAction = true;
                    if (forAction) run(t);
                    // After each add command, the map must hold exactly one value, named with the
                    // \Device\QE_COM prefix, whose data resolves to the device node.
                    if (std::string(action) == "add" && forAction) {
                        auto key = SerialCommKey::Open(root);
                        ASSERT_TRUE(key);
                        ASSERT_EQ(key->values().size(), 1u);
                        EXPECT_TRUE(key->values()[0].name.starts_with("\\Device\\QE_COM"));
                        EXPECT_EQ(ResolveComName(root, key->values()[0].data), fs::path("/dev/ttyACM0"));
                    }
                }
    // Exactly one add command and one remove command must be found across the rules.
    EXPECT_EQ(runs["udev-add"], 1);
    EXPECT_EQ(runs["udev-remove"], 1);
    auto key = SerialCommKey::Open(root);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->values().empty());
    // "../x" contains a '/', which the helper's kernel-name check refuses, so it exits non-zero.
    EXPECT_NE(RunTool({"udev-add", "../x", "/dev/null"}, root), 0);
    fs::remove_all(root);
}

// As root, udev's helper sees /tmp as everyone does: a user can make
// /tmp/tavik-sim-0/devicemap before any emulator does and fill it with links.
// The helper must ignore that folder and keep to /run/benchory/devicemap.
// Played in a private mount namespace with /tmp and /run of its own, so the
// machine's own folders are never touched.
TEST(DeviceMapUdevRule, RootsHelperKeepsToItsOwnMapWhateverTmpHolds) {
    // Root is needed to chown files to another uid and to make a mount namespace.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to play root's helper and another user's folder";
    // The child writes its failure text into this pipe, and the parent uses that text as the test
    // message.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The namespace, the mounts and the change to toolPath all happen in a forked child, so none
    // of them reach the test process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        std::string failures;
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures += what + "\n";
        };
        // unshare gives the child its own mount table. MS_PRIVATE on / keeps its mounts from
        // propagating to the host, and a fresh tmpfs on /run leaves /run/benchory empty. Exit code
        // 77 tells the parent to skip rather than fail.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
            const std::string why = std::string("no private mount namespace: ") + std::strerror(errno);
            [[maybe_unused]] auto n = ::write(report[1], why.data(), why.size());
            ::_exit(77);
        }
        // The build tree may itself lie under /tmp, which the next mount hides.
        std::error_code copied;
        fs::create_directory("/run/test-tool");
        // copy_file reports failure through copied instead of throwing, and a failed copy is
        // reported below before /tmp is covered.
        fs::copy_file(toolPath, "/run/test-tool/benchory-devicemap", copied);
        // RunTool reads toolPath at each call, so every later run in this child uses the copy
        // under /run.
        toolPath = "/run/test-tool/benchory-devicemap";
        // mode=1777 gives the usual sticky, world-writable /tmp.
        if (copied || ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
            const std::string why = "cannot set up the private /tmp: " + (copied ? copied.message() : std::strerror(errno));
            [[maybe_unused]] auto n = ::write(report[1], why.data(), why.size());
            ::_exit(1);
        }
        // The attacker's folder, with a value whose data names a file to
        // unlink through a linked dosdevices, and the lock of an emulator.
        const fs::path attacker = "/tmp/tavik-sim-0";
        // Builds a map under /tmp/tavik-sim-0 with a value for ttyACM0 whose data is "victim", a
        // dosdevices entry that links to /tmp/victims, and an emulator lock. The helper must touch
        // none of it.
        fs::create_directories(attacker / "devicemap" / "serialcomm");
        fs::create_directories("/tmp/victims");
        std::ofstream(attacker / "devicemap" / "serialcomm" / "00000001.value") << "\\Device\\QE_COM_ttyACM0\nvictim\n";
        std::ofstream("/tmp/victims/victim") << "precious";
        fs::create_directory_symlink("/tmp/victims", attacker / "devicemap" / "dosdevices");
        std::ofstream(attacker / "tavik-sim.lock") << "1\n";
        // Each entry, and then the folder itself, gets uid and gid 12345, so the folder belongs to
        // another user. lchown changes the links themselves, not their targets.
        for (const auto& e : fs::recursive_directory_iterator(attacker))
            [[maybe_unused]] int rc = ::lchown(e.path().c_str(), 12345, 12345);
        [[maybe_unused]] int rc = ::lchown(attacker.c_str(), 12345, 12345);

        // The map under /run is still empty, so a remove could succeed only by finding the value
        // under /tmp.
        check(RunTool({"udev-remove", "ttyACM0"}, "") != 0, "udev-remove found the attacker's value");
        check(fs::exists("/tmp/victims/victim"), "udev-remove unlinked a file through the attacker's link");
        // Then an add and a remove through the real map. The port is expected under COM3, and
        // afterwards the key must be empty while the file and the value under /tmp stay as they
        // were.
        check(RunTool({"udev-add", "ttyACM0", "/dev/ttyACM0"}, "") == 0, "udev-add failed");
        check(ResolveComName("/run/benchory/devicemap", "COM3") == fs::path("/dev/ttyACM0"),
              "the port is not in /run/benchory/devicemap");
        check(RunTool({"udev-remove", "ttyACM0"}, "") == 0, "udev-remove failed");
        auto key = SerialCommKey::Open("/run/benchory/devicemap");
        check(key && key->values().empty(), "the port stayed registered");
        check(fs::exists("/tmp/victims/victim"), "the victim file is gone");
        std::ifstream value(attacker / "devicemap" / "serialcomm" / "00000001.value");
        std::string name;
        check(std::getline(value, name) && name == "\\Device\\QE_COM_ttyACM0", "the attacker's folder was written");
        // The text is written before _exit, which skips destructors and stream flushing. The exit
        // code is 0 only when no check failed.
        [[maybe_unused]] auto n = ::write(report[1], failures.data(), failures.size());
        ::_exit(failures.empty() ? 0 : 1);
    }
    ::close(report[1]);
    std::string text;
    char buffer[1024];
    // The parent closed its own write end above, so the reads reach end of file once the child
    // exits.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 77 means the namespace could not be made, so the test is skipped with the child's reason.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

}  // namespace
}  // namespace benchory::devicemap
