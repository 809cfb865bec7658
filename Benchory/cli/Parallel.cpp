#include "Parallel.h"

#include "DiagnosticPort.h"
#include "PhoneFinder.h"
#include "RemoteRoad.h"
#include "Result.h"
#include "Runner.h"
#include "StationShell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

extern char** environ;

namespace benchory::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* remoteNote =
    "a phone answers on the remote API; --parallel serves diagnostic ports only, each in a process of its own, "
    "and the remote API serves one phone at a time: serve that phone without --parallel";

std::string HexByte(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

std::string Lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

void PrintJson(std::FILE* out, const Json& j) {
    std::fprintf(out, "%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(out);
}

// A look at the remote API, with its connection closed again: the parent
// serves no phone itself.
bool RemotePhoneAnswers() {
    const bool answers = ProbeRemoteDevice();
    RemoteUninit();
    return answers;
}

// One port's worker: this program again, pinned to the port.
struct Worker {
    std::string port;
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string outPending, errPending;
    bool ended = false;
    ExitCode code = ExitCode::ok;
    std::string endNote;  // how it ended when it was not by an exit code
    int served = 0;
    Clock::time_point started = Clock::now();
};

bool Spawn(Worker& w, const std::string& program, const std::vector<std::string>& args, std::string* error) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return false;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        *error = "pipe failed";
        return false;
    }
    std::vector<std::string> words{"benchory-cli", "--port", w.port};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: a Ctrl-C on the terminal reaches the parent alone,
    // which passes it on once, so a worker finishes its phone.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&w.pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        w.pid = -1;
        *error = std::string("cannot start a worker: ") + std::strerror(rc);
        return false;
    }
    w.out = outPipe[0];
    w.err = errPipe[0];
    w.started = Clock::now();
    return true;
}

// One line per port, rewritten in place on the terminal.
class PortLines {
public:
    PortLines(bool enabled, std::string command) : enabled_(enabled), command_(std::move(command)) {}

    void Clear() {
        if (!enabled_ || drawn_ == 0) return;
        std::fprintf(stderr, "\x1b[%dA\x1b[J", drawn_);
        std::fflush(stderr);
        drawn_ = 0;
    }

    void Draw(const std::vector<std::unique_ptr<Worker>>& workers, bool repeat) {
        if (!enabled_) return;
        Clear();
        std::size_t width = 0;
        for (const auto& w : workers) width = std::max(width, w->port.size());
        for (const auto& w : workers) {
            std::string state;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - w->started).count();
            if (w->ended) {
                state = w->code == ExitCode::ok ? "ok" : std::string(OutcomeName(w->code)) + " (exit " + std::to_string(int(w->code)) + ")";
                if (!w->endNote.empty()) state += ", " + w->endNote;
                if (repeat) state = "served " + std::to_string(w->served) + ", ended " + state;
            } else if (repeat) {
                state = "served " + std::to_string(w->served) + ", running " + std::to_string(seconds) + " s";
            } else {
                state = "working " + std::to_string(seconds) + " s";
            }
            std::string port = w->port;
            port.resize(width, ' ');
            std::fprintf(stderr, "%s  %s  %s\n", port.c_str(), command_.c_str(), state.c_str());
            ++drawn_;
        }
        std::fflush(stderr);
    }

    bool enabled() const { return enabled_; }

private:
    bool enabled_;
    std::string command_;
    int drawn_ = 0;
};

// Hands on a worker's complete lines, its JSON objects tagged with its port.
void TakeLines(Worker& w, std::string& pending, bool isOut, const ParallelSettings& s, PortLines& lines, bool atEnd) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = pending.find('\n', start);
        if (end == std::string::npos) {
            if (!atEnd || start >= pending.size()) break;
            end = pending.size();
        }
        const std::string line = pending.substr(start, end - start);
        start = std::min(end + 1, pending.size());
        lines.Clear();
        if (isOut && s.json) {
            Json j = Json::parse(line, nullptr, false);
            if (j.is_object()) {
                j["port"] = w.port;
                ++w.served;
                PrintJson(s.out, j);
                continue;
            }
        }
        if (isOut && line.starts_with("--- phone ")) ++w.served;
        std::FILE* to = isOut ? s.out : stderr;
        std::fprintf(to, "%s: %s\n", w.port.c_str(), line.c_str());
        std::fflush(to);
        if (start >= pending.size()) break;
    }
    pending.erase(0, start);
}

bool Drain(Worker& w, int& fd, std::string& pending, bool isOut, const ParallelSettings& s, PortLines& lines) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            pending.append(buf, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            TakeLines(w, pending, isOut, s, lines, false);
            return true;
        }
        // The end: the worker closed its side.
        TakeLines(w, pending, isOut, s, lines, true);
        ::close(fd);
        fd = -1;
        return false;
    }
}

ExitCode CodeOf(int status, std::string* note) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code >= 0 && code <= int(ExitCode::auditFailed)) return ExitCode(code);
        *note = "exit code " + std::to_string(code);
        return ExitCode::internal;
    }
    if (WIFSIGNALED(status)) *note = "ended by signal " + std::to_string(WTERMSIG(status));
    return ExitCode::internal;
}

std::string ProgramPath() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, std::size_t(n)) : std::string();
}

}  // namespace

ExitCode RunList(bool json, std::FILE* out, std::FILE* err) {
    struct Listed {
        std::string port;
        bool answered = false;
        std::uint8_t mode = 0;
        std::string heldBy;
    };
    const auto ports = ListDiagnosticPorts();
    std::vector<Listed> phones(ports.size());
    {
        // Each mode query waits half a second first: all ports at once.
        std::vector<std::thread> queries;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            queries.emplace_back([&phones, &ports, i] {
                Listed& p = phones[i];
                p.port = ports[i];
                p.answered = QueryPhoneMode(p.port, p.mode);
                if (!p.answered) p.heldBy = PortHolder(p.port);
            });
        }
        for (auto& q : queries) q.join();
    }
    const bool remote = RemotePhoneAnswers();

    std::size_t width = 4;
    for (const auto& p : phones) width = std::max(width, p.port.size());
    for (const auto& p : phones) {
        const bool calibration = p.answered && p.mode == StationShell::calibrationMode;
        if (json) {
            Json j = Json::object();
            j["road"] = "diagnostic";
            j["port"] = p.port;
            j["mode"] = !p.answered ? Json(nullptr) : Json(calibration ? "calibration" : "other");
            j["modeByte"] = p.answered ? Json(HexByte(p.mode)) : Json(nullptr);
            j["usable"] = calibration;
            if (!p.heldBy.empty()) j["heldBy"] = p.heldBy;
            PrintJson(out, j);
            continue;
        }
        std::string state = !p.answered ? "no answer"
                            : calibration ? "calibration mode (" + HexByte(p.mode) + ")"
                                          : "not in calibration mode (" + HexByte(p.mode) + ")";
        if (!p.heldBy.empty()) state += ": in use by " + p.heldBy;
        std::string port = p.port;
        port.resize(width, ' ');
        std::fprintf(out, "%s  diagnostic  %s\n", TerminalText(port).c_str(), state.c_str());
    }
    if (remote) {
        if (json) {
            Json j = Json::object();
            j["road"] = "remote";
            j["port"] = nullptr;
            j["mode"] = nullptr;
            j["modeByte"] = nullptr;
            j["usable"] = true;
            PrintJson(out, j);
        } else {
            std::string port = "-";
            port.resize(width, ' ');
            std::fprintf(out, "%s  remote      answers on the remote API\n", port.c_str());
        }
    }
    std::fflush(out);
    if (phones.empty() && !remote) {
        std::fprintf(err, "benchory-cli list: no phone found\n");
        return ExitCode::notFound;
    }
    return ExitCode::ok;
}

ExitCode ServeParallel(const ParallelSettings& s) {
    const std::string program = ProgramPath();
    // The remote API has one flag file in the program folder: its phone is
    // left to a run of its own rather than raced for.
    const bool remote = RemotePhoneAnswers();
    if (remote) std::fprintf(stderr, "benchory-cli %s: %s\n", s.command.c_str(), remoteNote);

    const auto deadline = s.timeout ? std::optional(Clock::now() + *s.timeout) : std::nullopt;
    auto ports = ListDiagnosticPorts();
    while (ports.empty() && !stopRequested.load() && (!deadline || Clock::now() < *deadline)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ports = ListDiagnosticPorts();
    }
    if (ports.empty()) {
        Result result;
        if (remote) result.phone.road = Road::remote;
        result.Fail(ExitCode::notFound, remote ? remoteNote : "no phone found");
        if (s.json) PrintJson(s.out, ResultJson(s.command, result));
        else PrintResult(s.out, stderr, s.command, result);
        return ExitCode::notFound;
    }

    std::vector<std::unique_ptr<Worker>> workers;
    std::set<std::string> seen;
    ExitCode worst = ExitCode::ok;
    auto startFor = [&](const std::vector<std::string>& listed) {
        for (const auto& port : listed) {
            if (!seen.insert(Lower(port)).second) continue;
            auto w = std::make_unique<Worker>();
            w->port = port;
            std::string error;
            if (!Spawn(*w, program, s.childArgs, &error)) {
                w->ended = true;
                w->code = ExitCode::internal;
                w->endNote = error;
                std::fprintf(stderr, "benchory-cli: %s: %s\n", port.c_str(), error.c_str());
                worst = ExitCode::internal;
            } else {
                ::fcntl(w->out, F_SETFL, ::fcntl(w->out, F_GETFL) | O_NONBLOCK);
                ::fcntl(w->err, F_SETFL, ::fcntl(w->err, F_GETFL) | O_NONBLOCK);
            }
            workers.push_back(std::move(w));
        }
    };
    startFor(ports);

    PortLines lines(s.progress, s.command);
    bool stopPassed = false;
    auto lastDraw = Clock::now() - std::chrono::seconds(1);
    auto lastLook = Clock::now();
    for (;;) {
        if (stopRequested.load() && !stopPassed) {
            stopPassed = true;
            for (auto& w : workers)
                if (!w->ended && w->pid > 0) ::kill(w->pid, SIGTERM);
        }
        // Ports that come later get a worker too; one gone keeps its worker,
        // which serves the next phone on it.
        if (s.repeat && !stopRequested.load() && Clock::now() - lastLook >= std::chrono::milliseconds(200)) {
            lastLook = Clock::now();
            startFor(ListDiagnosticPorts());
        }

        std::vector<pollfd> fds;
        std::vector<std::pair<Worker*, bool>> owners;
        for (auto& w : workers) {
            if (w->out >= 0) {
                fds.push_back({w->out, POLLIN, 0});
                owners.emplace_back(w.get(), true);
            }
            if (w->err >= 0) {
                fds.push_back({w->err, POLLIN, 0});
                owners.emplace_back(w.get(), false);
            }
        }
        if (!fds.empty()) ::poll(fds.data(), fds.size(), 200);
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Worker& w = *owners[i].first;
            if (owners[i].second) Drain(w, w.out, w.outPending, true, s, lines);
            else Drain(w, w.err, w.errPending, false, s, lines);
        }
        // A worker is done once its output has ended and it has exited.
        for (auto& w : workers) {
            if (w->ended || w->out >= 0 || w->err >= 0) continue;
            int status = 0;
            pid_t r;
            while ((r = ::waitpid(w->pid, &status, 0)) < 0 && errno == EINTR) {
            }
            w->ended = true;
            w->code = r == w->pid ? CodeOf(status, &w->endNote) : ExitCode::internal;
            if (s.json && !w->endNote.empty()) {
                Result lost;
                lost.phone.road = Road::diagnostic;
                lost.phone.port = w->port;
                lost.Fail(ExitCode::internal, "the worker for " + w->port + " " + w->endNote);
                lines.Clear();
                Json j = ResultJson(s.command, lost);
                j["port"] = w->port;
                PrintJson(s.out, j);
            }
            if (Severity(w->code) > Severity(worst)) worst = w->code;
            lastDraw = Clock::now() - std::chrono::seconds(1);
        }
        const bool allEnded = std::all_of(workers.begin(), workers.end(), [](const auto& w) { return w->ended; });
        if (allEnded && (!s.repeat || stopRequested.load() || s.counted)) break;
        if (lines.enabled() && Clock::now() - lastDraw >= std::chrono::milliseconds(500)) {
            lines.Draw(workers, s.repeat);
            lastDraw = Clock::now();
        }
    }
    lines.Draw(workers, s.repeat);
    return worst;
}

}  // namespace benchory::cli
