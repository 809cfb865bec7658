// The remote-API server against a hostile client, in process: paths raced
// out of the phone's root, handles beyond the descriptor limit, and a
// client that never lets go.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "PhonePath.h"
#include "RapiServer.h"
#include "RapiSession.h"
#include "rapi/RapiProtocol.h"
#include "rapi/RapiSocket.h"
#include "rapi/Win32.h"

namespace tavik::sim {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Only the root matters to these tests. Program starts are always refused with
// ERROR_ACCESS_DENIED, and log text is discarded.
class FakePhone final : public RapiHost {
public:
    explicit FakePhone(fs::path root) : root_(std::move(root)) {}
    fs::path phoneRoot() const override { return root_; }
    bool rapiAnswering() const override { return true; }
    RapiFaults rapiFaults() const override { return {}; }
    std::uint32_t startProgram(const fs::path&, const std::string&, std::uint32_t&) override { return ERROR_ACCESS_DENIED; }
    void log(const std::string&) override {}

private:
    fs::path root_;
};

class HostileClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "phonesim-rapi-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // box lies inside the root and outside lies beside it. A file appearing in outside means a
        // request escaped the root.
        fs::create_directories(dir_ / "root" / "box");
        fs::create_directories(dir_ / "outside");
        phone_ = std::make_unique<FakePhone>(dir_ / "root");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::size_t outsideFiles() const {
        // The count covers every entry directly in outside, files and folders alike.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_ / "outside"), {}));
    }

    fs::path dir_;
    std::unique_ptr<FakePhone> phone_;
};

// A folder on the request's path keeps changing places with a link to a
// folder outside the root while files are created through it: not one may
// land outside.
TEST_F(HostileClientTest, FolderSwappedForLinkDuringRequestsStaysInside) {
    const fs::path root = dir_ / "root";
    // swap is a link to outside. Exchanging it with box means that, at any moment, the name box
    // may be that link.
    fs::create_directory_symlink(dir_ / "outside", root / "swap");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) ::renameat2(AT_FDCWD, (root / "box").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE);
    });

    // The session is served in process, without a socket, so each request goes straight through
    // the server's path handling.
    RapiSession session(*phone_);
    int created = 0;
    for (int i = 0; i < 4000; ++i) {
        rapi::CreateFileRequest request;
        const std::string name = "\\box\\f" + std::to_string(i);
        request.path.assign(name.begin(), name.end());
        request.access = GENERIC_WRITE;
        request.creation = CREATE_ALWAYS;
        std::string log;
        const rapi::Reply reply = session.serve(request, log);
        // Requests refused while box is the link are expected. Only the opens that succeed are
        // counted.
        if (!reply.ok) continue;
        ++created;
        std::string closeLog;
        // Each handle is closed again, so 4000 opens cannot use up the session's handles.
        session.serve(rapi::CloseHandleRequest{reply.value}, closeLog);
    }
    stop = true;
    swapper.join();
    // At least one create has to succeed, or the test would pass without checking anything.
    EXPECT_GT(created, 0);
    EXPECT_EQ(outsideFiles(), 0u);
}

// The resolver on its own, with openat2 and with the walk that stands in
// where the kernel lacks it: links that stay inside are followed, the others
// are refused, and a racing swap never leads out.
TEST_F(HostileClientTest, ResolverConfinesWithAndWithoutOpenat2) {
    const fs::path root = dir_ / "root";
    std::ofstream(root / "box" / "file") << "x";
    std::ofstream(dir_ / "outside" / "file") << "x";
    fs::create_directory_symlink("box", root / "inside");
    fs::create_directory_symlink("../outside", root / "up");
    fs::create_directory_symlink(dir_ / "outside", root / "absolute");
    // This link leaves the root only after "..", so it is caught only if ".." is resolved after
    // following the link rather than by text alone.
    fs::create_directory_symlink("box/../../outside", root / "sneaky");
    // This is an absolute link that still points inside the root, and it is followed.
    fs::create_directory_symlink(root / "box", root / "pinned");
    // The target's name begins with the root's name plus "x". Refusing it shows that containment
    // is judged by whole path components, not by string prefix.
    fs::create_directory_symlink(root.string() + "x", root / "prefix");
    fs::create_symlink("loop", root / "loop");
    // A link to /proc/self/cwd resolves through the kernel, not through the text of the link, and
    // it is refused as leaving the root.
    fs::create_symlink("/proc/self/cwd", root / "magic");
    // O_PATH gives a descriptor used only as the starting point for lookups beneath the root.
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);

    const struct {
        const char* path;
        int flags;
        int error;  // 0: opens
    } cases[] = {
        {"box/file", O_RDONLY, 0},
        {"inside/file", O_RDONLY, 0},
        {"", O_PATH | O_DIRECTORY, 0},
        {"box/../box/file", O_RDONLY, 0},
        {"pinned/file", O_RDONLY, 0},
        {"pinned/../../outside/file", O_RDONLY, EXDEV},
        {"prefix/file", O_RDONLY, EXDEV},
        {"../outside/file", O_RDONLY, EXDEV},
        {"up/file", O_RDONLY, EXDEV},
        {"absolute/file", O_RDONLY, EXDEV},
        {"sneaky/file", O_RDONLY, EXDEV},
        {"loop", O_RDONLY, ELOOP},
        {"magic/file", O_RDONLY, EXDEV},
        {"up/new", O_WRONLY | O_CREAT, EXDEV},
    };
    // Every case runs with both resolvers, so the walk must give the same errno values as openat2.
    for (const Resolver resolver : {Resolver::automatic, Resolver::walk}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.path) + (resolver == Resolver::walk ? " (walk)" : " (openat2)"));
            const int fd = OpenBeneath(rootFd, c.path, c.flags | O_CLOEXEC, 0600, resolver);
            // errno is read before close, which could change it.
            const int error = fd < 0 ? errno : 0;
            if (fd >= 0) ::close(fd);
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
    }

    // The swap link is created only now, so the fixed cases above never see it.
    fs::create_directory_symlink(dir_ / "outside", root / "swap");
    for (const Resolver resolver : {Resolver::automatic, Resolver::walk}) {
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) ::renameat2(AT_FDCWD, (root / "box").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE);
        });
        for (int i = 0; i < 4000; ++i) {
            const std::string name = "box/g" + std::to_string(i);
            const int fd = OpenBeneath(rootFd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600, resolver);
            if (fd >= 0) ::close(fd);
        }
        stop = true;
        swapper.join();
    }
    ::close(rootFd);
    // The race succeeds if outside still holds only the file written before the cases ran.
    EXPECT_EQ(outsideFiles(), 1u);  // only the file put there above
}

// One frame from fd within a generous bound.
bool ReadFrame(int fd, rapi::FrameReader& reader, std::span<const std::uint8_t>& body) {
    // 30000 is the bound handed to FrameReader::next. Any status other than Ok counts as no frame.
    return reader.next(fd, body, 30000) == rapi::IoStatus::Ok;
}

// The server's first frame on a connection is a greeting that carries the phone's state.
// std::nullopt means no frame came.
std::optional<rapi::PhoneState> Greeting(int fd) {
    rapi::FrameReader reader;
    std::span<const std::uint8_t> body;
    if (!ReadFrame(fd, reader, body)) return std::nullopt;
    return rapi::DecodeGreeting(body);
}

class ServerTest : public HostileClientTest {
protected:
    void SetUp() override {
        HostileClientTest::SetUp();
        // The socket lies in the test folder, and the server does not take connections until
        // start() is called.
        server_ = std::make_unique<RapiServer>(*phone_, dir_ / "rapi.sock");
    }
    void TearDown() override {
        server_.reset();
        HostileClientTest::TearDown();
    }
    std::unique_ptr<RapiServer> server_;
};

// A client that says nothing holds the only place until its idle time-out.
TEST_F(ServerTest, IdleClientIsDroppedForTheNextOne) {
    // With a 300 ms idle limit, the silent first connection should be dropped quickly.
    server_->setIdleTimeout(300ms);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    rapi::UniqueFd idle = rapi::ConnectUnix(dir_ / "rapi.sock");
    ASSERT_TRUE(idle);
    ASSERT_EQ(Greeting(idle.get()), rapi::PhoneState::Answering);

    bool answered = false;
    // Up to 300 attempts with 100 ms pauses give about 30 seconds. A newcomer is not answered
    // while the idle client still holds the only place.
    for (int i = 0; i < 300 && !answered; ++i) {
        rapi::UniqueFd next = rapi::ConnectUnix(dir_ / "rapi.sock");
        ASSERT_TRUE(next);
        answered = Greeting(next.get()) == rapi::PhoneState::Answering;
        if (!answered) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answered) << "the idle client was never dropped";
}

// Under a small descriptor limit a client that opens files without end is
// refused handles while the server can still take connections.
TEST_F(ServerTest, HandlesStayBelowTheDescriptorLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit small = saved;
    // The current limit is lowered to 512 at most. The hard limit stays, so restoring it later is
    // allowed.
    small.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    struct Restore {
        rlimit limit;
        // The destructor restores the saved limit however the test ends, including an early return
        // from a failed ASSERT.
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};

    std::ofstream(dir_ / "root" / "box" / "file") << "x";
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    rapi::UniqueFd client = rapi::ConnectUnix(dir_ / "rapi.sock");
    ASSERT_TRUE(client);
    ASSERT_EQ(Greeting(client.get()), rapi::PhoneState::Answering);

    rapi::FrameReader reader;
    std::vector<std::uint8_t> frame;
    DWORD refusal = 0;
    // 2048 opens exceed the 512 limit, and no handle is closed, so a refusal has to come.
    for (int i = 0; i < 2048 && refusal == 0; ++i) {
        rapi::CreateFileRequest request;
        request.path = u"\\box\\file";
        request.access = GENERIC_READ;
        request.share = FILE_SHARE_READ;
        request.creation = OPEN_EXISTING;
        ASSERT_TRUE(rapi::EncodeRequest(request, frame));
        ASSERT_EQ(rapi::WriteAll(client.get(), frame, 30000), rapi::IoStatus::Ok);
        std::span<const std::uint8_t> body;
        ASSERT_TRUE(ReadFrame(client.get(), reader, body));
        const auto reply = rapi::DecodeReply(body, rapi::Op::CreateFile);
        ASSERT_TRUE(reply);
        // The loop ends at the first refused open, and its error code is kept.
        if (!reply->ok) refusal = reply->error;
    }
    EXPECT_EQ(refusal, static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));

    // The server still has descriptors to greet a newcomer (busy: the place is taken).
    rapi::UniqueFd other = rapi::ConnectUnix(dir_ / "rapi.sock");
    ASSERT_TRUE(other);
    // Busy shows that the server still had a descriptor to accept the newcomer and send it a
    // greeting.
    EXPECT_EQ(Greeting(other.get()), rapi::PhoneState::Busy);
}

}  // namespace
}  // namespace tavik::sim
