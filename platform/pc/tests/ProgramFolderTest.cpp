#include "ProgramFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace pc {
namespace {

namespace fs = std::filesystem;

// Covers an absolute XDG_STATE_HOME, an unset, empty or relative one falling back to HOME, and an
// unset or relative HOME giving an empty result.
TEST(StateFolder, FollowsXdgStateHomeElseHome) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    static const Case cases[] = {
        {"/x/state", "/home/op", "/x/state/benchory"},
        {nullptr, "/home/op", "/home/op/.local/state/benchory"},
        {"", "/home/op", "/home/op/.local/state/benchory"},
        {"relative/state", "/home/op", "/home/op/.local/state/benchory"},
        {nullptr, nullptr, ""},
        {nullptr, "relative-home", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        EXPECT_EQ(StateFolderFrom(c.xdg, c.home), c.expected);
    }
}

// The probe program copied into a layout of the test's own, run with a
// clean environment: what it finds there is what benchory would find.
class ProgramFolderLayout : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/program-folder-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // Copies the probe program named by PROGRAM_FOLDER_PROBE into the given folder under root_, so
    // it reads its own path from there.
    fs::path Place(const fs::path& folder) {
        fs::create_directories(root_ / folder);
        const fs::path probe = root_ / folder / "probe";
        fs::copy_file(PROGRAM_FOLDER_PROBE, probe);
        return probe;
    }

    std::string Run(const fs::path& probe, const std::string& environment) {
        // env -i clears the whole environment, so the probe sees only the given variables; the
        // quotes keep the probe path one argument.
        const std::string command = "env -i " + environment + " '" + probe.string() + "'";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
            ::pclose(pipe);
        }
        return out;
    }

    // Only the permission bits are returned; 0 stands for a path that could not be stat'ed, which
    // never equals 0700.
    static mode_t Mode(const fs::path& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    fs::path root_;
};

TEST_F(ProgramFolderLayout, BuildTreeKeepsEverythingInTheExecutablesFolder) {
    const fs::path probe = Place("build/bin");
    const std::string bin = (root_ / "build/bin").string();
    EXPECT_EQ(Run(probe, "HOME=" + (root_ / "home").string()),
              "program=" + bin + "\ninstalled=0\nworking=" + bin + "\n");
    // In a build tree WorkingFolder creates nothing, so the HOME folder must not appear.
    EXPECT_FALSE(fs::exists(root_ / "home"));
}

TEST_F(ProgramFolderLayout, InstalledReadsFromLibBenchoryAndWritesIntoTheStateFolder) {
    const fs::path probe = Place("usr/bin");
    fs::create_directories(root_ / "usr/lib/benchory");
    const std::string program = (root_ / "usr/lib/benchory").string();
    struct Case {
        std::string environment;
        fs::path working;
        // Each expected folder is new, so the test can check the mode of each one.
        fs::path firstCreated;  // every folder from here down is new, mode 0700
    };
    const Case cases[] = {
        {"HOME=" + (root_ / "home").string() + " XDG_STATE_HOME=" + (root_ / "xdg/state").string(),
         root_ / "xdg/state/benchory", root_ / "xdg"},
        {"HOME=" + (root_ / "home").string(), root_ / "home/.local/state/benchory", root_ / "home"},
        {"HOME=" + (root_ / "home2").string() + " XDG_STATE_HOME=relative", root_ / "home2/.local/state/benchory",
         root_ / "home2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment);
        EXPECT_EQ(Run(probe, c.environment),
                  "program=" + program + "\ninstalled=1\nworking=" + c.working.string() + "\n");
        // Walks up from the working folder through firstCreated itself and checks that each folder
        // was made with mode 0700.
        for (fs::path folder = c.working; folder != c.firstCreated.parent_path(); folder = folder.parent_path())
            EXPECT_EQ(Mode(folder), 0700u) << folder;
    }
    // Nothing is written beside the programs.
    EXPECT_TRUE(fs::is_empty(root_ / "usr/lib/benchory"));
}

// A bin folder counts as installed only when lib/benchory exists beside it; a different folder
// under lib is not enough.
TEST_F(ProgramFolderLayout, ABinFolderWithoutLibBenchoryIsNotInstalled) {
    const fs::path probe = Place("opt/bin");
    fs::create_directories(root_ / "opt/lib/other");
    const std::string bin = (root_ / "opt/bin").string();
    EXPECT_EQ(Run(probe, "HOME=" + (root_ / "home").string()),
              "program=" + bin + "\ninstalled=0\nworking=" + bin + "\n");
}

}  // namespace
}  // namespace pc
