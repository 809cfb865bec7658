// The phone's end of the diagnostic port: a pseudo-terminal whose far side is
// registered in the device map while the port exists. Stopping the port
// closes the phone's end, which the PC sees as an unplug.
#pragma once

#include "DiagHandler.h"
#include "DiagHost.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavik::sim {

struct DiagPortOptions {
    std::string valueName = "\\Device\\QE_COM0";
    std::string comName = "COM7";
};

class DiagPort {
public:
    explicit DiagPort(DiagHost& host, DiagPortOptions options = {});
    ~DiagPort();
    DiagPort(const DiagPort&) = delete;
    DiagPort& operator=(const DiagPort&) = delete;

    // Further traffic on the same line; asked after the command frames, in
    // the order added. Only while the port is stopped.
    bool addHandler(std::unique_ptr<DiagHandler> handler);

    // Opens the pseudo-terminal, registers it and starts serving. False (with
    // a log line) when any step fails; nothing is left behind then.
    bool start();

    // Unregisters the port and closes the phone's end. Not from the port's
    // own thread (a host's restart request must only schedule the restart).
    void stop();

    bool running() const { return running_; }

    void setFaults(const DiagFaults& faults);
    DiagFaults faults() const;

    // The far side's device node while running ("/dev/pts/N").
    std::string devicePath() const;

private:
    class Session;
    void serve();
    void closeAll();

    DiagHost& host_;
    DiagPortOptions options_;
    DiagDispatcher dispatcher_;
    std::unique_ptr<Session> session_;
    mutable std::mutex mutex_;  // faults_ and devicePath_
    DiagFaults faults_;
    std::string devicePath_;
    int master_ = -1;
    int slave_ = -1;  // held so the phone's end never sees the PC's closes
    int wake_ = -1;
    std::atomic<bool> running_{false};
    bool registered_ = false;
    std::thread thread_;
};

}  // namespace tavik::sim
