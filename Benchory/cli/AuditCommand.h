// audit path | show: where the audit log is and what it holds.
#pragma once

#include <cstddef>
#include <cstdio>

namespace benchory::cli {

int RunAuditPath(bool json, std::FILE* out);

// The last records (all when last is 0), with the count of damaged lines.
int RunAuditShow(bool json, std::size_t last, std::FILE* out, std::FILE* err);

}  // namespace benchory::cli
