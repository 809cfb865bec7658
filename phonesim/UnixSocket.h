// Unix stream sockets addressed by path: the emulator's control socket and
// the client side that talks to it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "Fd.h"

namespace tavik::sim {

// Binds and listens at path, readable and writable by the owner only (0600).
// A socket file left behind by an earlier run is replaced; any other kind of
// file at path is an error. The socket is non-blocking and close-on-exec.
Fd ListenUnix(const std::filesystem::path& path, std::string* error);

// Connects to the socket at path (blocking, close-on-exec).
Fd ConnectUnix(const std::filesystem::path& path, std::string* error);

// True when the peer of a connected Unix socket runs as this user or as root.
bool PeerIsTrusted(int fd);

// Writes all of data to a blocking descriptor; false on any error.
// Never raises SIGPIPE on sockets.
bool WriteAll(int fd, std::string_view data);

}  // namespace tavik::sim
