#include "RemoteRoad.h"

#include "Corvane.h"
#include "StationShell.h"
#include "rapi/Rapi.h"
#include "WideText.h"

#include <cstdio>

namespace benchory {

void RemoteUninit() { QeRemoteUninit(); }

bool ProbeRemoteDevice() {
    WCHAR path[MAX_PATH] = {};
    AnsiToWide(probeFilePath, path, MAX_PATH);
    CE_FIND_DATA found{};
    HANDLE search = CeFindFirstFile(path, &found);
    if (search != INVALID_HANDLE_VALUE) {
        CeFindClose(search);
        return true;
    }
    std::fputs("Windows CE file does not exist\n", stdout);
    QeRemoteUninit();
    return QeRapiConnectDevice(1000) == 0;
}

}  // namespace benchory
