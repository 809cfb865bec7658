// The Ce calls over the phone's socket. One session per process; every call
// holds the session's lock and makes its requests one after the other.
#include "rapi/Rapi.h"

#include "rapi/RapiProtocol.h"
#include "rapi/RapiSocket.h"
#include "rapi/RuntimeDir.h"
#include "rapi/Win32.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unordered_map>
#include <unistd.h>

namespace {

using namespace rapi;

// How long a call waits for its reply before it counts the phone as gone.
constexpr int replyTimeoutMs = 10000;
// How long a fresh connection waits for the server's greeting.
constexpr int greetingTimeoutMs = 2000;
// Pause between two tries while the phone is absent or booting.
constexpr int retryMs = 100;

thread_local DWORD ceLastError = ERROR_SUCCESS;

struct Session {
    std::mutex mutex;  // guards everything below and serialises the calls
    bool initialised = false;
    bool cancelled = false;
    HANDLE event = nullptr;
    RAPIINIT* record = nullptr;
    UniqueFd cancel;  // eventfd: wakes the connector when the session ends
    UniqueFd socket;  // open once the phone answered
    std::thread connector;
    FrameReader reader;
    std::vector<std::uint8_t> frame;
    // Files that no one may write while the handle is open (read-only access,
    // no FILE_SHARE_WRITE) are read a whole chunk ahead: a copy in small
    // steps then costs one round trip per chunk instead of one per step.
    struct ReadAhead {
        std::vector<std::uint8_t> data;
        std::size_t used = 0;
        bool atEnd = false;  // the last fetch came back short
    };
    std::unordered_map<WireHandle, ReadAhead> readAhead;

    void disconnect() {
        socket.reset();
        readAhead.clear();
    }
};

// Never destroyed: a connector still running at exit must not meet a
// destroyed session.
Session& TheSession() {
    static Session* session = new Session;
    return *session;
}

void Finish(Session& s, HRESULT result, UniqueFd socket) {
    std::lock_guard lock(s.mutex);
    if (s.cancelled) return;
    s.socket = std::move(socket);
    s.reader = FrameReader();
    s.record->hrRapiInit = result;
    pc::SetEvent(s.event);
}

// Sleeps between tries; false when the session ended meanwhile.
bool PauseOrCancel(int cancelFd, int ms) {
    pollfd p{cancelFd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

void ConnectLoop(Session& s, int cancelFd, std::filesystem::path socketPath) {
    for (;;) {
        UniqueFd fd = ConnectUnix(socketPath);
        if (!fd && errno == ENAMETOOLONG) {
            Finish(s, HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), UniqueFd());
            return;
        }
        if (fd) {
            if (!PeerIsTrusted(fd.get())) {
                Finish(s, E_ACCESSDENIED, UniqueFd());
                return;
            }
            FrameReader reader;
            std::span<const std::uint8_t> body;
            const IoStatus status = reader.next(fd.get(), body, greetingTimeoutMs, cancelFd);
            if (status == IoStatus::Cancelled) return;
            if (status == IoStatus::Ok) {
                const auto state = DecodeGreeting(body);
                if (!state) {
                    Finish(s, E_FAIL, UniqueFd());
                    return;
                }
                switch (*state) {
                case PhoneState::Answering:
                    // Calls wait in recv itself, bounded by the socket's time-outs.
                    if (!SetSocketTimeouts(fd.get(), replyTimeoutMs)) {
                        Finish(s, E_FAIL, UniqueFd());
                        return;
                    }
                    Finish(s, S_OK, std::move(fd));
                    return;
                case PhoneState::Busy: Finish(s, HRESULT_FROM_WIN32(ERROR_BUSY), UniqueFd()); return;
                case PhoneState::Refused: Finish(s, E_ACCESSDENIED, UniqueFd()); return;
                case PhoneState::Booting: break;
                }
            } else if (status == IoStatus::Malformed) {
                Finish(s, E_FAIL, UniqueFd());
                return;
            }
            // Booting, or the server went away before greeting: try again.
        }
        if (!PauseOrCancel(cancelFd, retryMs)) return;
    }
}

bool Fail(DWORD error) {
    ceLastError = error;
    return false;
}

// A NUL-terminated text of at most maxUnits units, or nothing.
std::optional<std::u16string> Text(LPCWSTR text, std::size_t maxUnits) {
    if (!text) return std::nullopt;
    std::size_t n = 0;
    while (n <= maxUnits && text[n] != u'\0') ++n;
    if (n > maxUnits) return std::nullopt;
    return std::u16string(text, n);
}

std::optional<std::u16string> Path(LPCWSTR path) {
    if (!path) {
        Fail(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    auto text = Text(path, maxPathUnits);
    if (!text) Fail(ERROR_FILENAME_EXCED_RANGE);
    return text;
}

std::optional<WireHandle> Wire(HANDLE h) {
    const auto value = reinterpret_cast<std::uintptr_t>(h);
    if (value == 0 || value > std::numeric_limits<WireHandle>::max()) {
        Fail(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    return static_cast<WireHandle>(value);
}

HANDLE Local(WireHandle h) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h));
}

std::unique_lock<std::mutex> Lock() {
    return std::unique_lock(TheSession().mutex);
}

// One request and its reply, under the session's lock. Nothing when the call
// could not be made; the connection is dropped when the phone does not
// answer in time or breaks the protocol, since what it sends next cannot be
// trusted.
std::optional<Reply> Call(const Request& request) {
    Session& s = TheSession();
    if (!s.socket) {
        Fail(RPC_S_SERVER_UNAVAILABLE);
        return std::nullopt;
    }
    if (!EncodeRequest(request, s.frame)) {
        Fail(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    std::span<const std::uint8_t> body;
    std::optional<Reply> reply;
    if (WriteAll(s.socket.get(), s.frame, replyTimeoutMs) == IoStatus::Ok &&
        s.reader.nextBlocking(s.socket.get(), body) == IoStatus::Ok)
        reply = DecodeReply(body, OpOf(request));
    if (!reply) {
        s.disconnect();
        Fail(RPC_S_SERVER_UNAVAILABLE);
        return std::nullopt;
    }
    if (reply->error != ERROR_SUCCESS) ceLastError = reply->error;
    return reply;
}

// A successful reply, or nothing with the last error set.
std::optional<Reply> Succeeded(const Request& request) {
    auto reply = Call(request);
    if (!reply || !reply->ok) return std::nullopt;
    return reply;
}

// The phone sent something no correct server sends: stop trusting it.
BOOL ProtocolBroken() {
    TheSession().disconnect();
    return Fail(RPC_S_SERVER_UNAVAILABLE);
}

FILETIME ToFileTime(std::uint64_t t) {
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

}  // namespace

extern "C" {

HRESULT CeRapiInitEx(RAPIINIT* init) {
    if (!init || init->cbSize != sizeof(RAPIINIT)) return E_INVALIDARG;
    Session& s = TheSession();
    std::lock_guard lock(s.mutex);
    if (s.initialised) return CERAPI_E_ALREADYINITIALIZED;
    UniqueFd cancel(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    HANDLE event = pc::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event) return HRESULT_FROM_WIN32(pc::GetLastError());
    init->heRapiInit = event;
    init->hrRapiInit = E_FAIL;
    s.initialised = true;
    s.cancelled = false;
    s.event = event;
    s.record = init;
    s.cancel = std::move(cancel);
    s.connector = std::thread(ConnectLoop, std::ref(s), s.cancel.get(), RapiSocketPath());
    return S_OK;
}

HRESULT CeRapiUninit() {
    Session& s = TheSession();
    std::thread connector;
    {
        std::lock_guard lock(s.mutex);
        if (!s.initialised) return E_FAIL;
        s.cancelled = true;
        const std::uint64_t one = 1;
        if (::write(s.cancel.get(), &one, sizeof(one)) != sizeof(one)) {
            // An eventfd write only fails on overflow, which one write cannot reach.
        }
        connector = std::move(s.connector);
    }
    if (connector.joinable()) connector.join();
    std::lock_guard lock(s.mutex);
    s.disconnect();
    s.cancel.reset();
    pc::CloseHandle(s.event);
    s.event = nullptr;
    s.record = nullptr;
    s.initialised = false;
    return S_OK;
}

DWORD CeGetLastError() {
    return ceLastError;
}

BOOL CeCreateProcess(LPCWSTR applicationName, LPCWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                     LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                     LPVOID environment, LPWSTR currentDirectory, STARTUPINFOW* startupInfo,
                     PROCESS_INFORMATION* processInformation) {
    if (processAttributes || threadAttributes || inheritHandles || creationFlags || environment ||
        currentDirectory || startupInfo || !processInformation)
        return Fail(ERROR_INVALID_PARAMETER);
    const auto application = Path(applicationName);
    if (!application) return FALSE;
    std::u16string line;
    if (commandLine) {
        auto text = Text(commandLine, maxCommandLineUnits);
        if (!text) return Fail(ERROR_INVALID_PARAMETER);
        line = std::move(*text);
    }
    const auto lock = Lock();
    const auto reply = Succeeded(CreateProcessRequest{*application, line});
    if (!reply) return FALSE;
    processInformation->hProcess = Local(reply->process.process);
    processInformation->hThread = Local(reply->process.thread);
    processInformation->dwProcessId = reply->process.processId;
    processInformation->dwThreadId = reply->process.threadId;
    return TRUE;
}

BOOL CeCloseHandle(HANDLE object) {
    const auto h = Wire(object);
    if (!h) return FALSE;
    const auto lock = Lock();
    TheSession().readAhead.erase(*h);
    return Succeeded(CloseHandleRequest{*h}).has_value();
}

HANDLE CeFindFirstFile(LPCWSTR fileName, LPCE_FIND_DATA findData) {
    if (!findData) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const auto path = Path(fileName);
    if (!path) return INVALID_HANDLE_VALUE;
    const auto lock = Lock();
    const auto reply = Succeeded(FindFirstFileRequest{*path});
    if (!reply) return INVALID_HANDLE_VALUE;
    const FindData& f = reply->find;
    std::memset(findData, 0, sizeof(*findData));
    findData->dwFileAttributes = f.attributes;
    findData->ftCreationTime = ToFileTime(f.creationTime);
    findData->ftLastAccessTime = ToFileTime(f.accessTime);
    findData->ftLastWriteTime = ToFileTime(f.writeTime);
    findData->nFileSizeHigh = static_cast<DWORD>(f.size >> 32);
    findData->nFileSizeLow = static_cast<DWORD>(f.size);
    findData->dwOID = f.oid;
    std::copy(f.name.begin(), f.name.end(), findData->cFileName);  // bounded by the decoder
    return Local(reply->value);
}

BOOL CeFindClose(HANDLE findFile) {
    const auto h = Wire(findFile);
    if (!h) return FALSE;
    const auto lock = Lock();
    return Succeeded(FindCloseRequest{*h}).has_value();
}

DWORD CeGetFileAttributes(LPCWSTR fileName) {
    const auto path = Path(fileName);
    if (!path) return INVALID_FILE_ATTRIBUTES;
    const auto lock = Lock();
    const auto reply = Succeeded(GetFileAttributesRequest{*path});
    return reply ? reply->value : INVALID_FILE_ATTRIBUTES;
}

HANDLE CeCreateFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                    DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    if (securityAttributes || templateFile) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const auto path = Path(fileName);
    if (!path) return INVALID_HANDLE_VALUE;
    const auto lock = Lock();
    const auto reply =
        Succeeded(CreateFileRequest{*path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes});
    if (!reply) return INVALID_HANDLE_VALUE;
    if ((desiredAccess & GENERIC_READ) && !(desiredAccess & GENERIC_WRITE) && !(shareMode & FILE_SHARE_WRITE))
        TheSession().readAhead[reply->value] = Session::ReadAhead();
    return Local(reply->value);
}

BOOL CeReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, DWORD* bytesRead, LPOVERLAPPED overlapped) {
    if (bytesRead) *bytesRead = 0;
    if (!bytesRead || overlapped || (!buffer && bytesToRead > 0)) return Fail(ERROR_INVALID_PARAMETER);
    const auto h = Wire(file);
    if (!h) return FALSE;
    const auto lock = Lock();
    Session& s = TheSession();
    auto* out = static_cast<std::uint8_t*>(buffer);
    DWORD done = 0;

    if (!s.readAhead.contains(*h)) {
        // Large reads go as several chunks; a short chunk means the end of the file.
        do {
            const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(bytesToRead - done, maxDataChunk));
            const auto reply = Succeeded(ReadFileRequest{*h, count});
            if (!reply) return FALSE;
            if (reply->data.size() > count) return ProtocolBroken();
            std::copy(reply->data.begin(), reply->data.end(), out + done);
            done += static_cast<DWORD>(reply->data.size());
            *bytesRead = done;
            if (reply->data.size() < count) break;
        } while (done < bytesToRead);
        return TRUE;
    }

    for (;;) {
        auto& cached = s.readAhead.at(*h);  // found again after every request: a failure clears the map
        const std::size_t n = std::min<std::size_t>(bytesToRead - done, cached.data.size() - cached.used);
        std::copy_n(cached.data.begin() + static_cast<std::ptrdiff_t>(cached.used), n, out + done);
        cached.used += n;
        done += static_cast<DWORD>(n);
        *bytesRead = done;
        if (done == bytesToRead) return TRUE;
        // The buffer ran dry. After a short fetch, stop here as a short read
        // would; the next call asks the phone again, in case the file grew.
        if (cached.atEnd) {
            cached.atEnd = false;
            if (done > 0) return TRUE;
        }
        const auto reply = Succeeded(ReadFileRequest{*h, static_cast<std::uint32_t>(maxDataChunk)});
        if (!reply) return FALSE;
        if (reply->data.size() > maxDataChunk) return ProtocolBroken();
        auto& refilled = s.readAhead.at(*h);
        refilled.atEnd = reply->data.size() < maxDataChunk;
        refilled.data = std::move(reply->data);
        refilled.used = 0;
        if (refilled.data.empty()) return TRUE;  // the end of the file
    }
}

BOOL CeWriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, DWORD* bytesWritten, LPOVERLAPPED overlapped) {
    if (bytesWritten) *bytesWritten = 0;
    if (!bytesWritten || overlapped || (!buffer && bytesToWrite > 0)) return Fail(ERROR_INVALID_PARAMETER);
    const auto h = Wire(file);
    if (!h) return FALSE;
    const auto lock = Lock();
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    DWORD done = 0;
    do {
        const std::size_t count = std::min<std::size_t>(bytesToWrite - done, maxDataChunk);
        WriteFileRequest request{*h, std::vector<std::uint8_t>(in + done, in + done + count)};
        const auto reply = Succeeded(request);
        if (!reply) return FALSE;
        if (reply->value > count) return ProtocolBroken();
        const DWORD written = reply->value;
        done += written;
        *bytesWritten = done;
        if (written < count) break;
    } while (done < bytesToWrite);
    return TRUE;
}

BOOL CeDeleteFile(LPCWSTR fileName) {
    const auto path = Path(fileName);
    if (!path) return FALSE;
    const auto lock = Lock();
    return Succeeded(DeleteFileRequest{*path}).has_value();
}

}  // extern "C"
