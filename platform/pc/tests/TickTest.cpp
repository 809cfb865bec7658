#include "ProgramFolder.h"
#include "Tick.h"

#include <gtest/gtest.h>

namespace pc {
namespace {

// The difference is taken in uint32_t, so the check also holds if the tick wraps during the sleep.
TEST(Tick, SleepAdvancesTheTickByUnsignedDifference) {
    std::uint32_t start = GetTickCount();
    Sleep(20);
    EXPECT_GE(std::uint32_t(GetTickCount() - start), 20u);
}

TEST(ProgramFolder, IsTheFolderOfThisExecutable) {
    std::string path = ProgramPath();
    std::string folder = ProgramFolder();
    ASSERT_FALSE(folder.empty());
    // The path must start with the folder plus a slash and hold no further slash, so the folder is
    // the executable's own; this holds outside an installed layout.
    EXPECT_EQ(path.substr(0, folder.size() + 1), folder + "/");
    EXPECT_EQ(path.find('/', folder.size() + 1), std::string::npos);
}

}  // namespace
}  // namespace pc
