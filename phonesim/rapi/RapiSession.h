// What one remote-API client may do on the phone: the Ce calls on the
// phone's root folder and the handles the client holds. No sockets here.
#pragma once

#include "RapiHost.h"
#include "rapi/RapiProtocol.h"
#include "rapi/RapiSocket.h"

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

namespace tavik::sim {

class RapiSession {
public:
    // A client holding more handles than this is refused further ones.
    static constexpr std::size_t maxHandles = 1024;
    // Descriptors the emulator keeps for itself (sockets, logs, programs)
    // whatever a client holds.
    static constexpr std::size_t reservedDescriptors = 128;

    // Holds a descriptor on the phone's root folder: every path is resolved
    // beneath it.
    explicit RapiSession(RapiHost& host);

    // The handles this client may hold: maxHandles, or less when the
    // process's descriptor limit could not carry them together with the
    // programs they may start and the emulator's own descriptors.
    std::size_t handleLimit() const { return handleLimit_; }

    // Serves one request; logLine gets a short account of it for the log.
    rapi::Reply serve(const rapi::Request& request, std::string& logLine);

private:
    enum class Kind { File, Search, Process, Thread };
    struct Handle {
        Kind kind = Kind::File;
        rapi::UniqueFd fd;
        DWORD access = 0;
        DWORD share = 0;
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t written = 0;  // bytes written through this handle
    };

    rapi::Reply findFirstFile(const rapi::FindFirstFileRequest& r, std::string& log);
    rapi::Reply findClose(const rapi::FindCloseRequest& r, std::string& log);
    rapi::Reply getFileAttributes(const rapi::GetFileAttributesRequest& r, std::string& log);
    rapi::Reply createFile(const rapi::CreateFileRequest& r, std::string& log);
    rapi::Reply readFile(const rapi::ReadFileRequest& r, std::string& log);
    rapi::Reply writeFile(const rapi::WriteFileRequest& r, std::string& log);
    rapi::Reply closeHandle(const rapi::CloseHandleRequest& r, std::string& log);
    rapi::Reply deleteFile(const rapi::DeleteFileRequest& r, std::string& log);
    rapi::Reply createProcess(const rapi::CreateProcessRequest& r, std::string& log);

    // A new handle number, 0 when the client holds too many.
    rapi::WireHandle add(Handle handle);
    Handle* find(rapi::WireHandle h, Kind kind);
    bool sharingAllows(dev_t device, ino_t inode, DWORD access, DWORD share) const;
    bool isOpen(dev_t device, ino_t inode) const;

    RapiHost& host_;
    rapi::UniqueFd root_;  // O_PATH on the phone's root; invalid when it is unusable
    std::size_t handleLimit_ = maxHandles;
    std::map<rapi::WireHandle, Handle> handles_;
    rapi::WireHandle next_ = 1;
};

}  // namespace tavik::sim
