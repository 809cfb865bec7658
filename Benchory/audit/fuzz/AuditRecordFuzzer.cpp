// A damaged or hand-edited log line must be refused or read, never crash;
// whatever is read must survive being written and read again.
#include "AuditRecord.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto record = benchory::AuditRecordFromJson(line);
    if (!record) return 0;
    auto again = benchory::AuditRecordFromJson(benchory::AuditRecordToJson(*record));
    if (!again) std::abort();
    return 0;
}
