// The HTTP side: routes, the checks every request passes (GET or HEAD only,
// basic authentication when accounts are set), the security headers, and
// the pages and API answers built from the queries and the renderers.
#pragma once

#include "Accounts.h"
#include "Queries.h"

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace benchory::dashboard {

struct ServerOptions {
    long silentLimitSeconds = 600;  // a station silent longer than this is flagged
    std::unique_ptr<Accounts> accounts;  // none: no authentication (local address only)
};

// Installs the routes and checks on the server; pool and options must outlive it.
void InstallRoutes(httplib::Server& server, ConnectionPool& pool, ServerOptions& options);

// True for an address only this machine reaches (127.0.0.0/8, ::1, localhost).
bool IsLocalAddress(const std::string& address);

}  // namespace benchory::dashboard
