#include "ProgramRunner.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Fd.h"
#include "PhonePath.h"
#include "StoreList.h"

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

enum class Stage : int { setup, sandbox, exec };

struct StartFailure {
    Stage stage;
    int error;
    const char* step;  // a literal: the same address in the parent
};

// Where the program's new root is put together, in its own mount namespace
// only; every source is opened before this mount hides anything, and bound
// from that descriptor.
constexpr const char* assembly = "/tmp";

// The system's program folders, read-only, so that the dynamic loader and
// the libraries are found; a link among them (/lib -> usr/lib) stays a link.
constexpr const char* systemFolders[] = {"/usr", "/lib", "/lib64", "/lib32", "/libx32", "/bin", "/sbin"};
constexpr const char* systemFiles[] = {"/etc/ld.so.cache"};
constexpr const char* devices[] = {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random"};

struct Bind {
    Fd source;           // O_PATH, in the emulator's mount namespace
    std::string path;    // the same, looked up again in the program's
    std::string from;    // /proc/self/fd/N
    std::string target;  // under the assembly folder
    bool folder = false;
    bool readOnly = false;
    unsigned long lockedFlags = 0;  // what the source mount has and a remount must keep
};

struct Link {
    std::string target;
    std::string text;
};

// Everything the sandboxed child does, prepared before the clone: the child
// makes plain system calls only.
struct Sandbox {
    std::string uidMap, gidMap;
    std::vector<std::string> folders;  // created in order under the assembly folder
    std::vector<Bind> binds;
    std::vector<Link> links;
    std::string proc;  // the assembly folder's /proc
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
    const Sandbox* sandbox;  // null: unconfined
};

[[noreturn]] void ChildFail(const ChildSetup& setup, Stage stage, const char* step = "") {
    const StartFailure failure{stage, errno, step};
    if (setup.status >= 0) {
        [[maybe_unused]] auto n = ::write(setup.status, &failure, sizeof failure);
    } else {
        static const char text[] = "the phone could not start this program\n";
        [[maybe_unused]] auto n = ::write(2, text, sizeof text - 1);
    }
    ::_exit(127);
}

bool WriteText(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// In the new namespaces (the child is process 1 of its own): map the user,
// build the private root, move into it, then give up every capability.
// Returns the failed step, or nullptr.
const char* EnterSandbox(const Sandbox& box) {
    if (!WriteText("/proc/self/setgroups", "deny") || !WriteText("/proc/self/uid_map", box.uidMap) ||
        !WriteText("/proc/self/gid_map", box.gidMap))
        return "user mapping";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts";
    // A bind takes its source from this namespace's copy of the mounts, so
    // each is opened again here, on the descriptor number prepared for it.
    for (const auto& bind : box.binds) {
        const int fd = ::open(bind.path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0 || ::dup3(fd, bind.source.get(), O_CLOEXEC) < 0) return "bind sources";
        ::close(fd);
    }
    if (::mount("tmpfs", assembly, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64k") != 0) return "new root";
    for (const auto& folder : box.folders) {
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return "new root folders";
    }
    for (const auto& bind : box.binds) {
        struct stat st;
        if (::lstat(bind.target.c_str(), &st) != 0) {
            if (bind.folder ? ::mkdir(bind.target.c_str(), 0755) != 0
                            : ::mknod(bind.target.c_str(), S_IFREG | 0600, 0) != 0)
                return "mount points";
        }
        if (::mount(bind.from.c_str(), bind.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return "bind mounts";
        if (bind.readOnly && ::mount(nullptr, bind.target.c_str(), nullptr,
                                     MS_REMOUNT | MS_BIND | MS_RDONLY | bind.lockedFlags, nullptr) != 0)
            return "read-only mounts";
    }
    for (const auto& link : box.links) {
        if (::symlink(link.text.c_str(), link.target.c_str()) != 0) return "links";
    }
    // Its own /proc: only the program's processes show there. Mounted while
    // the emulator's /proc is still in view, as the kernel wants.
    if (::mkdir(box.proc.c_str(), 0555) != 0 ||
        ::mount("proc", box.proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return "proc";
    if (::chdir(assembly) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0 ||
        ::chdir("/") != 0)
        return "pivot";
    if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
        return "read-only root";
    // No capabilities after the exec, not even in the namespace: it could
    // otherwise remount the folders above writable.
    for (int cap = 0; cap < 64; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no new privileges";
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    if (::syscall(SYS_capset, &header, none) != 0) return "capabilities";
    return nullptr;
}

[[noreturn]] void RunChild(const ChildSetup& setup) {
    if (setup.sandbox) {
        if (const char* step = EnterSandbox(*setup.sandbox)) ChildFail(setup, Stage::sandbox, step);
    } else {
        ::setpgid(0, 0);  // its own group, so that killing it reaches what it starts
    }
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

unsigned long LockedFlags(int fd) {
    struct statvfs st{};
    if (::fstatvfs(fd, &st) != 0) return 0;
    unsigned long flags = 0;
    if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (st.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (st.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (st.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    return flags;
}

class SandboxBuilder {
public:
    explicit SandboxBuilder(Sandbox& box) : box_(box) {}

    // False when a path the program needs cannot be opened.
    bool bind(const std::filesystem::path& path, bool readOnly, bool required) {
        Bind bind;
        bind.source.reset(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!bind.source) return !required;
        struct stat st{};
        if (::fstat(bind.source.get(), &st) != 0) return !required;
        bind.folder = S_ISDIR(st.st_mode);
        bind.readOnly = readOnly;
        bind.lockedFlags = LockedFlags(bind.source.get());
        bind.path = path.string();
        bind.from = "/proc/self/fd/" + std::to_string(bind.source.get());
        bind.target = target(path);
        addParents(path);
        box_.binds.push_back(std::move(bind));
        return true;
    }

    void systemFolder(const std::filesystem::path& path) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const auto text = std::filesystem::read_symlink(path, ec);
            if (ec) return;
            addParents(path);
            box_.links.push_back({target(path), text.string()});
            return;
        }
        bind(path, true, false);
    }

private:
    static std::string target(const std::filesystem::path& path) {
        return std::string(assembly) + path.lexically_normal().string();
    }
    void addParents(const std::filesystem::path& path) {
        std::filesystem::path parent = path.lexically_normal().parent_path();
        std::vector<std::string> missing;
        for (; parent.has_relative_path(); parent = parent.parent_path()) missing.push_back(target(parent));
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (std::find(box_.folders.begin(), box_.folders.end(), *it) == box_.folders.end())
                box_.folders.push_back(*it);
        }
    }
    Sandbox& box_;
};

int Clone(std::uint64_t flags, int& pidfd) {
    clone_args args{};
    args.flags = flags | CLONE_PIDFD;
    args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    return static_cast<int>(::syscall(SYS_clone3, &args, sizeof args));
}

constexpr std::uint64_t sandboxFlags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID;

std::atomic<bool> unconfinedPrograms{false};

}  // namespace

bool ProgramSandboxAvailable(std::string* why) {
    static std::once_flag once;
    static std::string reason;  // empty: available
    std::call_once(once, [] {
        // The same steps a program's start takes, on an empty root.
        Sandbox box;
        box.uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
        box.gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
        box.proc = std::string(assembly) + "/proc";
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            reason = std::strerror(errno);
            return;
        }
        Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
        int pidfd = -1;
        const int pid = Clone(sandboxFlags, pidfd);
        if (pid == 0) {
            const char* step = EnterSandbox(box);
            const StartFailure failure{Stage::sandbox, errno, step};
            if (step) {
                [[maybe_unused]] auto n = ::write(writeEnd.get(), &failure, sizeof failure);
            }
            ::_exit(step ? 1 : 0);
        }
        if (pid < 0) {
            reason = std::string("new namespaces refused: ") + std::strerror(errno);
            return;
        }
        Fd pidfdHolder(pidfd);
        writeEnd.reset();
        StartFailure failure{};
        ssize_t n;
        do {
            n = ::read(readEnd.get(), &failure, sizeof failure);
        } while (n < 0 && errno == EINTR);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof failure))
            reason = std::string(failure.step) + ": " + std::strerror(failure.error);
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            reason = "the sandbox test did not finish";
    });
    if (why) *why = reason;
    return reason.empty();
}

void SetUnconfinedPrograms(bool unconfined) { unconfinedPrograms = unconfined; }

bool UnconfinedPrograms() {
    if (unconfinedPrograms) return true;
    const char* value = std::getenv("TAVIK_SIM_UNCONFINED");
    return value && std::string_view(value) == "1";
}

ProgramRunner::ProgramRunner(PhoneLog& log, ProgramEnvironment environment)
    : log_(log), environment_(std::move(environment)) {
    std::string why;
    if (UnconfinedPrograms())
        log_.write("phone", "device programs run unconfined, with the emulator's rights (asked by the operator)");
    else if (ProgramSandboxAvailable(&why))
        log_.write("phone", "device programs run confined (user, mount and process-id namespaces)");
    else
        log_.write("phone", "device programs will be refused: no sandbox on this system (" + why +
                                "); run the emulator with --unconfined-programs to allow them");
}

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

    const bool confined = !UnconfinedPrograms();
    std::string why;
    if (confined && !ProgramSandboxAvailable(&why)) {
        log_.write("phone", "no sandbox for device programs on this system (" + why +
                                "); run the emulator with --unconfined-programs to allow them");
        return errorAccessDenied;
    }

    // The file is opened beneath the phone's root, whatever links or swapped
    // folders lie on its path; non-blocking, so that a named pipe placed on
    // the phone cannot hang us.
    const auto relative = hostPath.lexically_normal().lexically_relative(environment_.phoneRoot.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return errorAccessDenied;
    Fd root(::open(environment_.phoneRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return OpenErrorCode(errno);
    Fd file(OpenBeneath(root.get(), relative.string(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return errno == EXDEV ? errorAccessDenied : OpenErrorCode(errno);
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return errorGenFailure;
    if (!S_ISREG(st.st_mode) || !IsElf(file.get())) return errorBadExeFormat;

    const std::string name = hostPath.filename().string();
    std::uint32_t code = errorSuccess;
    // The program runs from these bytes: what happens to the phone's file
    // from now on does not change what runs.
    Fd image = CopyToMemory(file.get(), name, code);
    if (!image) return code;

    Sandbox box;
    if (confined) {
        box.uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
        box.gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
        box.proc = std::string(assembly) + "/proc";
        SandboxBuilder builder(box);
        // A store image is replaced by a rename beside it and locked through
        // a file next to it: its whole folder is bound, not the file.
        std::vector<std::filesystem::path> folders{environment_.phoneRoot.lexically_normal()};
        if (auto stores = ce::ReadStoreList(environment_.storeList)) {
            for (const auto& store : *stores) {
                const auto folder = store.image.lexically_normal().parent_path();
                if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
            }
        }
        // Outer folders first, so that a folder inside another is bound on top of it.
        std::sort(folders.begin(), folders.end(),
                  [](const auto& a, const auto& b) { return a.native().size() < b.native().size(); });
        bool ok = true;
        for (const auto& folder : folders) ok = ok && builder.bind(folder, false, true);
        ok = ok && builder.bind(environment_.storeList, true, false) &&
             builder.bind(environment_.controlSocket, false, false);
        if (!ok) return errorGenFailure;
        for (const char* folder : systemFolders) builder.systemFolder(folder);
        for (const char* path : systemFiles) builder.bind(path, true, false);
        for (const char* path : devices) builder.bind(path, false, false);
    }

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
                           envp.data(),       delay,             confined ? &box : nullptr};

    std::lock_guard lock(mutex_);
    joinFinished();
    // Under the lock, so that killAll cannot miss a program being started.
    int pidfd = -1;
    const pid_t pid = Clone(confined ? sandboxFlags : 0, pidfd);
    if (pid < 0) return errno == ENOMEM || errno == EAGAIN ? errorNotEnoughMemory : errorGenFailure;
    if (pid == 0) RunChild(setup);
    Fd pidfdHolder(pidfd);

    if (!confined) ::setpgid(pid, pid);
    outputWrite.reset();
    statusWrite.reset();
    if (waitForExec) {
        StartFailure failure{};
        ssize_t n;
        do {
            n = ::read(statusRead.get(), &failure, sizeof failure);
        } while (n < 0 && errno == EINTR);
        if (n != 0) {
            if (n != static_cast<ssize_t>(sizeof failure)) failure = {Stage::setup, EIO, ""};
            if (failure.stage == Stage::sandbox)
                log_.write("phone", std::string("the program's sandbox failed at ") + failure.step + ": " +
                                        std::strerror(failure.error));
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return failure.stage == Stage::sandbox ? errorAccessDenied : ExecErrorCode(failure);
        }
    }

    auto child = std::make_unique<Child>();
    child->pid = pid;
    child->pidfd = pidfdHolder.get();
    child->confined = confined;
    child->name = name + "[" + std::to_string(pid) + "]";
    Child& running = *child;
    const int output = outputRead.release();
    const int tracked = pidfdHolder.release();
    child->reader = std::thread([this, &running, output, tracked] { follow(running, output, tracked); });
    children_.push_back(std::move(child));
    processId = static_cast<std::uint32_t>(pid);
    return errorSuccess;
}

void ProgramRunner::follow(Child& child, int output, int pidfd) {
    Fd pipe(output);
    Fd process(pidfd);
    ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
    std::string pending;
    char buffer[4096];

    // Reads what the pipe holds now; false at its end.
    auto readAvailable = [&]() {
        for (;;) {
            const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EAGAIN;
            if (n == 0) return false;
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
    };

    // The program's end is told by its pidfd, not by the pipe: whatever it
    // left behind may hold the pipe open for ever.
    bool pipeOpen = true;
    for (;;) {
        pollfd fds[2] = {{process.get(), POLLIN, 0}, {pipeOpen ? pipe.get() : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0 && !readAvailable()) pipeOpen = false;
        if (fds[0].revents != 0) break;
    }
    if (pipeOpen) readAvailable();  // what it wrote last, without waiting for more
    if (!pending.empty()) log_.write(child.name, pending);
    pipe.reset();

    // Until the program is reaped under the lock, its process id cannot be
    // reused, so killAll never hits a stranger.
    int status = 0;
    {
        std::lock_guard lock(mutex_);
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        child.done = true;
        child.pidfd = -1;
    }
    process.reset();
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
        // A confined program is process 1 of its namespace: when it goes,
        // the kernel ends everything it started, sessions of their own included.
        ::syscall(SYS_pidfd_send_signal, child->pidfd, SIGKILL, nullptr, 0);
        if (!child->confined) ::kill(-child->pid, SIGKILL);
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
