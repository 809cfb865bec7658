// The backup file reader on any file content, for each group: it accepts only
// a file of exactly the group's length, hands back exactly its record bytes,
// and never reads out of bounds.
#include "BackupFile.h"
#include "Messages.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    for (std::uint32_t group : {diagframe::groupImei, diagframe::groupAdc, diagframe::groupRadio}) {
        std::vector<std::uint8_t> record(*diagframe::GroupRecordSize(group), 0xEE);
        if (!sorbel::ParseBackup(file, group, record, nullptr)) {
            for (auto b : record)
                if (b != 0xEE) std::abort();  // a refused file must leave the buffer alone
            continue;
        }
        if (size != sorbel::backupHeaderSize + record.size()) std::abort();
        if (std::memcmp(record.data(), data + sorbel::backupHeaderSize, record.size()) != 0) std::abort();
    }
    return 0;
}
