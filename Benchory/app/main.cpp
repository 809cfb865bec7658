#include "StationApp.h"

#include <csignal>

int main(int argc, char** argv) {
    // Past a file size limit a write must fail with EFBIG, which every writer
    // reports and cleans up after, instead of ending the dialog mid-operation.
    std::signal(SIGXFSZ, SIG_IGN);
    benchory::StationApp app(argc, argv);
    return app.InitInstance();
}
