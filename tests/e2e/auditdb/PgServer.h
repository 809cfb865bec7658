// A real PostgreSQL server for one test: a cluster made by initdb in a
// temporary folder, listening on a Unix socket only, stopped and removed at
// the end. As root (CI), the server runs as the unprivileged user "nobody",
// since PostgreSQL refuses to run as root.
#pragma once

#include <filesystem>
#include <string>

namespace benchory::testing {

class PgServer {
public:
    PgServer();
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // initdb, then start; false with the reason.
    bool Create(std::string* error);
    bool Start(std::string* error = nullptr);
    bool Stop(std::string* error = nullptr);

    const std::filesystem::path& folder() const { return folder_; }
    // A connection string for the user and database, on the socket.
    std::string Target(const std::string& user, const std::string& database) const;

private:
    bool Run(const std::string& command, std::string* error) const;

    std::filesystem::path folder_;
    std::filesystem::path bin_;
    bool running_ = false;
};

// The folder of initdb and pg_ctl; empty when PostgreSQL is not installed.
std::filesystem::path PostgresBinaries();

}  // namespace benchory::testing
