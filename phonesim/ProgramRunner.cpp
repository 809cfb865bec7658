#include "ProgramRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Fd.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace tavik::sim {
namespace {

constexpr std::size_t maxLogLine = 4096;

// The phone's code page and the sanitizer settings pass through, so that the
// emulator can be told the phone's code page and instrumented programs behave
// like the emulator; nothing else of the emulator's environment does.
constexpr const char* passedThrough[] = {"TAVIK_PHONE_CODEPAGE", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                         "LSAN_OPTIONS"};

enum class Stage : int { setup, exec };

struct StartFailure {
    Stage stage;
    int error;
};

// Everything the child needs, prepared before fork: after fork the child may
// only make async-signal-safe calls.
struct ChildSetup {
    int input;
    int output;
    int status;  // -1 when the parent does not wait for the exec
    int image;
    const char* directory;
    char* const* argv;
    char* const* envp;
    std::chrono::milliseconds delay;
};

[[noreturn]] void ChildFail(const ChildSetup& setup, Stage stage) {
    const StartFailure failure{stage, errno};
    if (setup.status >= 0) {
        [[maybe_unused]] auto n = ::write(setup.status, &failure, sizeof failure);
    } else {
        static const char text[] = "the phone could not start this program\n";
        [[maybe_unused]] auto n = ::write(2, text, sizeof text - 1);
    }
    ::_exit(127);
}

[[noreturn]] void RunChild(const ChildSetup& setup) {
    ::setpgid(0, 0);  // its own group, so that killing it reaches what it starts
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault{};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &byDefault, nullptr);

    if (::dup2(setup.input, 0) < 0 || ::dup2(setup.output, 1) < 0 || ::dup2(setup.output, 2) < 0)
        ChildFail(setup, Stage::setup);
    // Whatever descriptor anyone in the emulator forgot to mark stays here.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::chdir(setup.directory) != 0) ChildFail(setup, Stage::setup);
    if (setup.delay.count() > 0) {
        timespec left{static_cast<time_t>(setup.delay.count() / 1000),
                      static_cast<long>(setup.delay.count() % 1000) * 1000000L};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    ::fexecve(setup.image, setup.argv, setup.envp);
    ChildFail(setup, Stage::exec);
}

std::uint32_t OpenErrorCode(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return errorFileNotFound;
    case EACCES:
    case EPERM:
        return errorAccessDenied;
    case ENOMEM:
        return errorNotEnoughMemory;
    default:
        return errorGenFailure;
    }
}

std::uint32_t ExecErrorCode(const StartFailure& failure) {
    if (failure.stage != Stage::exec) return errorGenFailure;
    switch (failure.error) {
    case ENOEXEC:
    case ENOENT:  // an interpreter that this system does not have
    case ELIBBAD:
        return errorBadExeFormat;
    case EACCES:
    case EPERM:
        return errorAccessDenied;
    case ENOMEM:
        return errorNotEnoughMemory;
    case E2BIG:
        return errorInvalidParameter;
    default:
        return errorGenFailure;
    }
}

// The program's bytes in an anonymous executable file, taken once: checks
// and exec see the same bytes, and the phone's file keeps its modes.
Fd CopyToMemory(int file, const std::string& name, std::uint32_t& code) {
    Fd image(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_EXEC));
    if (!image && errno == EINVAL) image.reset(::memfd_create(name.c_str(), MFD_CLOEXEC));
    if (!image) {
        code = errno == ENOMEM || errno == EMFILE ? errorNotEnoughMemory : errorGenFailure;
        return {};
    }
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::sendfile(image.get(), file, &offset, 1 << 20);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            code = errno == ENOSPC || errno == ENOMEM ? errorNotEnoughMemory : errorGenFailure;
            return {};
        }
        if (n == 0) break;
    }
    return image;
}

bool IsElf(int file) {
    unsigned char magic[4];
    return ::pread(file, magic, sizeof magic, 0) == sizeof magic && magic[0] == 0x7F &&
           magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ProgramRunner::ProgramRunner(PhoneLog& log, ProgramEnvironment environment)
    : log_(log), environment_(std::move(environment)) {}

ProgramRunner::~ProgramRunner() {
    killAll();
    std::list<std::unique_ptr<Child>> children;
    {
        std::lock_guard lock(mutex_);
        children.swap(children_);
    }
    // Outside the lock: a reader needs it to reap its program.
    for (auto& child : children) {
        if (child->reader.joinable()) child->reader.join();
    }
}

std::uint32_t ProgramRunner::start(const std::filesystem::path& hostPath, const std::string& cePath,
                                   const std::string& commandLine, std::chrono::milliseconds delay,
                                   std::uint32_t& processId) {
    if (commandLine.find('\0') != std::string::npos || cePath.find('\0') != std::string::npos)
        return errorInvalidParameter;

    // Non-blocking, so that a named pipe placed on the phone cannot hang us.
    Fd file(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return OpenErrorCode(errno);
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return errorGenFailure;
    if (!S_ISREG(st.st_mode) || !IsElf(file.get())) return errorBadExeFormat;

    const std::string name = hostPath.filename().string();
    std::uint32_t code = errorSuccess;
    Fd image = CopyToMemory(file.get(), name, code);
    if (!image) return code;

    int outputPipe[2];
    int statusPipe[2];
    if (::pipe2(outputPipe, O_CLOEXEC) != 0) return errorGenFailure;
    Fd outputRead(outputPipe[0]), outputWrite(outputPipe[1]);
    if (::pipe2(statusPipe, O_CLOEXEC) != 0) return errorGenFailure;
    Fd statusRead(statusPipe[0]), statusWrite(statusPipe[1]);
    Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input) return errorGenFailure;

    std::vector<std::string> args{cePath, commandLine};
    std::vector<std::string> env{
        "TAVIK_PHONE_ROOT=" + environment_.phoneRoot.string(),
        "TAVIK_PHONE_STORES=" + environment_.storeList.string(),
        "TAVIK_PHONE_CONTROL=" + environment_.controlSocket.string(),
    };
    for (const char* key : passedThrough) {
        if (const char* value = std::getenv(key)) env.push_back(std::string(key) + "=" + value);
    }
    auto argv = Pointers(args);
    auto envp = Pointers(env);
    const std::string directory = environment_.phoneRoot.string();
    const bool waitForExec = delay.count() == 0;
    const ChildSetup setup{input.get(),       outputWrite.get(), waitForExec ? statusWrite.get() : -1,
                           image.get(),       directory.c_str(), argv.data(),
                           envp.data(),       delay};

    std::lock_guard lock(mutex_);
    joinFinished();
    // Under the lock, so that killAll cannot miss a program being started.
    const pid_t pid = ::fork();
    if (pid < 0) return errno == ENOMEM || errno == EAGAIN ? errorNotEnoughMemory : errorGenFailure;
    if (pid == 0) RunChild(setup);

    ::setpgid(pid, pid);
    outputWrite.reset();
    statusWrite.reset();
    if (waitForExec) {
        StartFailure failure{};
        ssize_t n;
        do {
            n = ::read(statusRead.get(), &failure, sizeof failure);
        } while (n < 0 && errno == EINTR);
        if (n != 0) {
            if (n != static_cast<ssize_t>(sizeof failure)) failure = {Stage::setup, EIO};
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return ExecErrorCode(failure);
        }
    }

    auto child = std::make_unique<Child>();
    child->pid = pid;
    child->name = name + "[" + std::to_string(pid) + "]";
    Child& running = *child;
    const int output = outputRead.release();
    child->reader = std::thread([this, &running, output] { follow(running, output); });
    children_.push_back(std::move(child));
    processId = static_cast<std::uint32_t>(pid);
    return errorSuccess;
}

void ProgramRunner::follow(Child& child, int output) {
    Fd pipe(output);
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            const auto end = pending.find('\n', start);
            if (end == std::string::npos) break;
            std::string_view line(pending.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            log_.write(child.name, line);
            start = end + 1;
        }
        pending.erase(0, start);
        // A program that never ends its line still shows up in the log.
        if (pending.size() >= maxLogLine) {
            log_.write(child.name, pending);
            pending.clear();
        }
    }
    if (!pending.empty()) log_.write(child.name, pending);
    pipe.reset();

    // Wait without reaping first: until the program is reaped under the
    // lock, its process id cannot be reused, so killAll never hits a stranger.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    int status = 0;
    {
        std::lock_guard lock(mutex_);
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        child.done = true;
    }
    if (WIFEXITED(status)) {
        log_.write(child.name, "exited with code " + std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
        log_.write(child.name, "killed by signal " + std::to_string(WTERMSIG(status)));
    }
}

void ProgramRunner::killAll() {
    std::lock_guard lock(mutex_);
    for (auto& child : children_) {
        if (child->done) continue;
        ::kill(-child->pid, SIGKILL);
        ::kill(child->pid, SIGKILL);
    }
}

int ProgramRunner::running() const {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& child : children_) count += child->done ? 0 : 1;
    return count;
}

void ProgramRunner::joinFinished() {
    for (auto it = children_.begin(); it != children_.end();) {
        if ((*it)->done) {
            (*it)->reader.join();
            it = children_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace tavik::sim
