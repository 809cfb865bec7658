/*
 * Serves a fake phone over the RAPI protocol on a Unix socket, rapi.sock, in the runtime folder,
 * answering from an in-memory file table. A background thread accepts one client at a time, greets
 * it as answering, then decodes requests and answers find, attribute, create, read, write, delete,
 * process and close calls from that table. Each connection ends when the client goes, a frame
 * fails to decode, or the stop pipe fires. Tests set the flag-file content and reported name, then
 * read back the bytes served and the paths opened; mutex_ guards this state shared with the
 * serving thread.
 */
#include "HostilePhone.h"

#include "rapi/RapiProtocol.h"
#include "rapi/RapiSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace e2e::hostile {
namespace {

const std::u16string flagFile = u"\\Program Files\\Pelmora.txt";
constexpr DWORD errorFileNotFound = 2;
constexpr DWORD attributeNormal = 0x80;
constexpr DWORD attributeDirectory = 0x10;

// Replaces every non-ASCII code unit with '?', so u"\\Temp\\é.txt" is recorded as "\\Temp\\?.txt".
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
    return out;
}

// Returns the text after the last backslash, or the whole path when it has none.
std::u16string LastName(const std::u16string& path) {
    const auto at = path.find_last_of(u'\\');
    return at == std::u16string::npos ? path : path.substr(at + 1);
}

bool Send(int fd, const rapi::Reply& reply) {
    std::vector<std::uint8_t> frame;
    if (!rapi::EncodeReply(reply, frame)) return false;
    return rapi::WriteAll(fd, frame, 5000) == rapi::IoStatus::Ok;
}

}  // namespace

// The pipe is what the destructor uses to wake the serving thread out of its blocking waits.
HostilePhone::HostilePhone(const std::filesystem::path& runtimeDir) : socketPath_(runtimeDir / "rapi.sock") {
    std::filesystem::create_directories(runtimeDir);
    std::filesystem::permissions(runtimeDir, std::filesystem::perms::owner_all);
    ::pipe2(stopFd_, O_CLOEXEC);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 4);
    thread_ = std::thread([this] { serve(); });
}

// The byte on the stop pipe wakes both the poll in serve and the frame read in serveClient.
// Joining before the closes keeps the thread from waiting on closed descriptors.
HostilePhone::~HostilePhone() {
    const char stop = 1;
    (void)!::write(stopFd_[1], &stop, 1);
    thread_.join();
    ::close(listenFd_);
    ::close(stopFd_[0]);
    ::close(stopFd_[1]);
    std::filesystem::remove(socketPath_);
}

void HostilePhone::setFlagFileAnswer(std::string text) {
    std::lock_guard lock(mutex_);
    flagFileAnswer_ = std::move(text);
}

void HostilePhone::setReportedFlagFileName(std::u16string name) {
    std::lock_guard lock(mutex_);
    reportedName_ = std::move(name);
}

std::uint64_t HostilePhone::flagFileBytesServed() const {
    std::lock_guard lock(mutex_);
    return flagBytes_;
}

std::vector<std::string> HostilePhone::createdOrOpened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void HostilePhone::serve() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_[0], POLLIN, 0}};
        // A failed poll, for instance one interrupted by a signal, is simply retried.
        if (::poll(p, 2, -1) < 0) continue;
        // The stop pipe is checked before accept, so stopping wins even while a client is waiting.
        if (p[1].revents) return;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        serveClient(client);
        ::close(client);
    }
}

// nextHandle starts at 1 and is shared by find, open and process replies, so no two handles within
// one connection get the same value.
void HostilePhone::serveClient(int fd) {
    const auto greeting = rapi::EncodeGreeting(rapi::PhoneState::Answering);
    if (rapi::WriteAll(fd, greeting, 5000) != rapi::IoStatus::Ok) return;
    rapi::FrameReader reader;
    // Open handles: the path each one reads or writes, and where reading stands.
    struct Open {
        std::u16string path;
        std::size_t position = 0;
    };
    std::map<std::uint32_t, Open> handles;
    std::uint32_t nextHandle = 1;
    for (;;) {
        std::span<const std::uint8_t> body;
        if (reader.next(fd, body, -1, stopFd_[0]) != rapi::IoStatus::Ok) return;
        const auto request = rapi::DecodeRequest(body);
        if (!request) return;
        rapi::Reply reply;
        reply.op = rapi::OpOf(*request);
        reply.ok = true;
        // The lock stays held until the reply has been sent, so a setter waits for any reply in
        // progress.
        std::lock_guard lock(mutex_);
        auto fail = [&](DWORD error) {
            reply.ok = false;
            reply.error = error;
        };
        if (auto* r = std::get_if<rapi::FindFirstFileRequest>(&*request)) {
            if (!files_.count(r->path)) {
                fail(errorFileNotFound);
            } else {
                reply.value = nextHandle++;
                reply.find.attributes = attributeNormal;
                reply.find.size = files_[r->path].size();
                // The reported name replaces the flag file's real name only once a test has set
                // one.
                reply.find.name = r->path == flagFile && reportedName_ ? *reportedName_ : LastName(r->path);
            }
        } else if (auto* a = std::get_if<rapi::GetFileAttributesRequest>(&*request)) {
            if (a->path == u"\\Program Files") reply.value = attributeDirectory;
            else if (files_.count(a->path)) reply.value = attributeNormal;
            else fail(errorFileNotFound);
        } else if (auto* c = std::get_if<rapi::CreateFileRequest>(&*request)) {
            opened_.push_back(Narrow(c->path));
            // The high bit is the Win32 GENERIC_READ flag. Opening a missing file for reading
            // fails; any other open creates the file or empties it.
            const bool reading = c->access & 0x80000000u;
            if (reading && !files_.count(c->path)) {
                fail(errorFileNotFound);
            } else {
                if (!reading) files_[c->path].clear();
                reply.value = nextHandle;
                handles[nextHandle++] = Open{c->path, 0};
            }
        } else if (auto* rd = std::get_if<rapi::ReadFileRequest>(&*request)) {
            auto h = handles.find(rd->handle);
            if (h == handles.end()) {
                fail(6);
            } else {
                const std::string& data = files_[h->second.path];
                const bool isFlag = h->second.path == flagFile;
                // The count is capped at maxDataChunk and then at the bytes left. For a 10-byte
                // file at position 8 asking for 100, n is 2, and the next read returns 0 bytes.
                std::size_t n = std::min<std::size_t>(rd->count, rapi::maxDataChunk);
                n = std::min(n, data.size() - std::min(data.size(), h->second.position));
                reply.data.assign(data.begin() + long(h->second.position), data.begin() + long(h->second.position + n));
                h->second.position += n;
                // Only reads of the flag file are counted.
                if (isFlag) flagBytes_ += reply.data.size();
            }
        } else if (auto* w = std::get_if<rapi::WriteFileRequest>(&*request)) {
            auto h = handles.find(w->handle);
            if (h == handles.end()) {
                fail(6);
            } else {
                // Writes always append, whatever the handle's read position.
                files_[h->second.path].append(w->data.begin(), w->data.end());
                reply.value = std::uint32_t(w->data.size());
            }
        } else if (auto* d = std::get_if<rapi::DeleteFileRequest>(&*request)) {
            if (!files_.erase(d->path)) fail(errorFileNotFound);
        } else if (auto* p = std::get_if<rapi::CreateProcessRequest>(&*request)) {
            // "Pelmora 1" leaves the flag file it was told to.
            if (LastName(p->application) == u"Pelmora.exe" && p->commandLine == u"1") files_[flagFile] = flagFileAnswer_;
            // A process reply uses two fresh handle values, and the last two fields are always 7
            // and 8.
            reply.process = rapi::ProcessInfo{nextHandle, nextHandle + 1, 7, 8};
            nextHandle += 2;
        } else if (auto* cl = std::get_if<rapi::CloseHandleRequest>(&*request)) {
            // Closing an unknown handle still replies ok.
            handles.erase(cl->handle);
        }
        if (!Send(fd, reply)) return;
    }
}

}  // namespace e2e::hostile
