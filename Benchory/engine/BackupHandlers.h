// The six backup and restore buttons: ask for a folder or a file, put the
// phone into TAT mode, run the engine transfer, and show only failures.
#pragma once

#include "Operator.h"

#include <string>

namespace benchory {

enum class BackupGroup { Imei, Adc, Radio };

void BackupCommand(Operator& op, const std::string& port, BackupGroup group);
void RestoreCommand(Operator& op, const std::string& port, BackupGroup group);

}  // namespace benchory
