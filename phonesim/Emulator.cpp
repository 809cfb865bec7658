#include "Emulator.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ControlServer.h"
#include "DeviceMap.h"
#include "DiagPort.h"
#include "Faults.h"
#include "InstanceLock.h"
#include "PhoneLog.h"
#include "RapiServer.h"
#include "RuntimeDir.h"
#include "StateLayout.h"

namespace tavik::sim {
namespace {

using Clock = std::chrono::steady_clock;

class Emulator final : public ControlHandler {
public:
    ~Emulator() override;
    int run(const EmulatorOptions& options);

    std::string handle(const Request& request) override;
    bool booted() const override { return phone_ && phone_->booted(); }

private:
    bool setUp(const EmulatorOptions& options, std::string* error);
    void loop();
    int pollTimeout() const;
    void wake();

    std::filesystem::path runtimeDir_;
    InstanceLock lock_;
    Fd comClaim_;  // the COM name in a shared device map, while we live
    PhoneLog log_;
    Faults faults_;
    Fd signals_;
    Fd wakeup_;
    ControlServer control_{*this};
    // The device programs' socket: a restart is all they may ask for.
    ControlServer phoneControl_{*this, {Command::reboot}};
    std::unique_ptr<Phone> phone_;
    std::unique_ptr<RapiServer> rapi_;  // after the phone: it goes first
    bool quit_ = false;
    bool rebootPending_ = false;
};

Emulator::~Emulator() {
    // The server calls into the phone from its thread: it ends first, and the
    // phone forgets it before it goes.
    if (phone_) phone_->setRapiDisconnect(nullptr);
    rapi_.reset();
    phone_.reset();
}

int Emulator::run(const EmulatorOptions& options) {
    std::string error;
    if (!setUp(options, &error)) {
        std::fprintf(stderr, "tavik-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("tavik-sim: phone running, runtime folder %s\n", runtimeDir_.c_str());
    std::fflush(stdout);
    phone_->powerOn();
    loop();

    log_.write("tavik-sim", "shutting down");
    // The server first: no program start may come in while the phone goes down.
    phone_->setRapiDisconnect(nullptr);
    rapi_->stop();
    phone_->shutdown();
    control_.close();
    phoneControl_.close();
    rapi_.reset();
    phone_.reset();
    log_.write("tavik-sim", "stopped");
    return 0;
}

bool Emulator::setUp(const EmulatorOptions& options, std::string* error) {
    runtimeDir_ = RuntimeDirPath();
    if (!PrepareRuntimeDir(runtimeDir_, error) || !lock_.acquire(runtimeDir_, error) ||
        !log_.open(runtimeDir_ / phoneLogName, error))
        return false;

    std::error_code ec;
    std::filesystem::path stateDir = options.stateDir ? *options.stateDir : runtimeDir_ / defaultStateDirName;
    // Device programs run in the phone's root, so every path given to them
    // must be absolute.
    stateDir = std::filesystem::absolute(stateDir, ec).lexically_normal();
    if (ec) {
        *error = "state folder: " + ec.message();
        return false;
    }
    if (!stateDir.has_filename() && stateDir.has_relative_path()) stateDir = stateDir.parent_path();
    if (!PhoneStorage(stateDir).prepare(error)) return false;
    // A predecessor that was killed could not take its port out of the device
    // map; the lock we now hold says that port is gone.
    const char* shared = std::getenv("BENCHORY_DEVICEMAP");
    const bool sharedMap = shared && *shared;
    if (!options.comName.empty()) {
        const std::filesystem::path deviceMap = sharedMap ? std::filesystem::path(shared) : runtimeDir_ / "devicemap";
        std::string why;
        comClaim_.reset(benchory::devicemap::ClaimComName(deviceMap, options.comName,
                                                          SharedValueName(options.comName), &why));
        if (!comClaim_) {
            *error = why;
            return false;
        }
    } else if (!sharedMap) {
        const auto deviceMap = runtimeDir_ / "devicemap";
        if (benchory::devicemap::SerialCommKey::Open(deviceMap))
            benchory::devicemap::RemovePort(deviceMap, DiagPortOptions{}.valueName);
    }

    // Signals arrive on a descriptor of the event loop; they are blocked
    // before any thread starts, so that every thread inherits the mask.
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    // A closed terminal too: dying of it would leave the port in the device map.
    ::sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    wakeup_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!signals_ || !wakeup_) {
        *error = std::string("event loop: ") + std::strerror(errno);
        return false;
    }

    if (!control_.listen(runtimeDir_ / controlSocketName, error) ||
        !phoneControl_.listen(runtimeDir_ / phoneControlSocketName, error))
        return false;

    PhoneConfig config{runtimeDir_, stateDir, options.bootMode, options.bootDelay};
    phone_ = std::make_unique<Phone>(config, log_, faults_, [this] { wake(); });
    phone_->setCalibrationRoad(options.comName.empty()
                                   ? MakeCalibrationRoad(*phone_)
                                   : MakeCalibrationRoad(*phone_, SharedValueName(options.comName), options.comName));
    rapi_ = std::make_unique<RapiServer>(*phone_, runtimeDir_ / rapiSocketName);
    if (!rapi_->start(error)) return false;
    phone_->setRapiDisconnect([rapi = rapi_.get()] { rapi->disconnectClient(); });

    log_.write("tavik-sim", "process " + std::to_string(::getpid()) + " serving " +
                                runtimeDir_.string() + ", state in " + stateDir.string());
    return true;
}

void Emulator::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeup_.get(), &one, sizeof one);
}

int Emulator::pollTimeout() const {
    std::optional<Clock::time_point> next = phone_->nextDeadline();
    if (auto waits = control_.nextDeadline(); waits && (!next || *waits < *next)) next = waits;
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

void Emulator::loop() {
    std::vector<pollfd> fds;
    while (!quit_) {
        fds.clear();
        fds.push_back({signals_.get(), POLLIN, 0});
        fds.push_back({wakeup_.get(), POLLIN, 0});
        control_.addPollFds(fds);
        const std::size_t phoneControlFirst = fds.size();
        phoneControl_.addPollFds(fds);
        if (::poll(fds.data(), fds.size(), pollTimeout()) < 0 && errno != EINTR) {
            log_.write("tavik-sim", std::string("poll failed: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals_.get(), &info, sizeof info) == sizeof info) {
                log_.write("tavik-sim", "signal " + std::to_string(info.ssi_signo) + " received");
                quit_ = true;
            }
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto n = ::read(wakeup_.get(), &count, sizeof count);
        }
        phone_->tick(Clock::now());
        const std::span<const pollfd> polled(fds);
        control_.process(polled.subspan(2, phoneControlFirst - 2));
        phoneControl_.process(polled.subspan(phoneControlFirst));
        // A restart asked on the control socket happens once the reply has
        // gone out, so that the asking program hears "ok" before it is stopped.
        if (rebootPending_) {
            rebootPending_ = false;
            phone_->reboot("restart requested on the control socket");
        }
        control_.checkWaits(Clock::now());
        phoneControl_.checkWaits(Clock::now());
    }
}

std::string Emulator::handle(const Request& request) {
    std::string error;
    switch (request.command) {
    case Command::plug:
        phone_->plug();
        return OkReply();
    case Command::unplug:
        phone_->unplug();
        return OkReply();
    case Command::reboot:
        rebootPending_ = true;
        return OkReply();
    case Command::mode:
        phone_->setBootMode(request.args[0] == "calibration" ? BootMode::calibration : BootMode::normal);
        return OkReply();
    case Command::flash:
        return phone_->flash(&error) ? OkReply() : ErrorReply(error);
    case Command::status:
        return ListReply(phone_->status());
    case Command::dump: {
        KeyValues values;
        return phone_->dump(values, &error) ? ListReply(values) : ErrorReply("dump: " + error);
    }
    case Command::fault:
        if (request.args[0] == "clear") {
            faults_.clear();
            log_.write("tavik-sim", "faults cleared");
            phone_->faultsChanged();
            return OkReply();
        }
        if (!faults_.set(request.args[0], request.args[1], &error)) return ErrorReply(error);
        log_.write("tavik-sim", "fault " + request.args[0] + " set to " + request.args[1]);
        phone_->faultsChanged();
        return OkReply();
    case Command::quit:
        log_.write("tavik-sim", "quit requested");
        quit_ = true;
        return OkReply();
    case Command::waitBooted:
        break;  // held by the control server
    }
    return ErrorReply("unsupported request");
}

}  // namespace

std::string SharedValueName(const std::string& comName) { return "\\Device\\QE_COM_" + comName; }

int RunEmulator(const EmulatorOptions& options) {
    Emulator emulator;
    return emulator.run(options);
}

}  // namespace tavik::sim
