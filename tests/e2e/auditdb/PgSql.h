// One statement against a test's PostgreSQL server, for set-up and checks
// outside the code under test.
#pragma once

#include <string>

namespace benchory::testing {

// Runs sql as the target's user; the first value of its answer (empty when
// it has none), or "error:" followed by the SQLSTATE and the server's message.
std::string Sql(const std::string& target, const std::string& sql);

}  // namespace benchory::testing
