// Runs helper programs for the tests: real processes with their own
// standard input, output and error.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rapitest {

struct ProcessResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] with argv, feeding input on standard input (then end of
// input; none at all when input is empty), and waits for it to end.
ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

// Starts argv[0] with standard input from /dev/null; the caller waits.
pid_t Spawn(const std::vector<std::string>& argv);

}  // namespace rapitest
