#include "StationApp.h"

int main(int argc, char** argv) {
    benchory::StationApp app(argc, argv);
    return app.InitInstance();
}
