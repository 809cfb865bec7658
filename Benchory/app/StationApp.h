// The application: owns the Qt application object and runs the main dialog
// modally for the life of the process.
#pragma once

namespace benchory {

class StationApp {
public:
    StationApp(int& argc, char** argv);
    int InitInstance();

private:
    int& argc_;
    char** argv_;
};

}  // namespace benchory
