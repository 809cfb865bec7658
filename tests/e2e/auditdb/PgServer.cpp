/*
 * Runs a throwaway PostgreSQL cluster for one test through the installed initdb and pg_ctl. The
 * constructor finds the binaries and makes a private temporary folder. Create builds the cluster
 * there, rewrites its client authentication and calls Start. The destructor stops a running server
 * and deletes the folder. Each command goes through Run, which drops to nobody under root and
 * appends all output to commands.log.
 */
#include "PgServer.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace benchory::testing {

namespace fs = std::filesystem;

namespace {

// Wraps s in single quotes for sh and turns each embedded quote into '\'' so that it closes,
// escapes and reopens; it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

// Keeps the greatest path, in path order, among the version folders that hold both initdb and
// pg_ctl. A missing /usr/lib/postgresql sets ec and yields an empty path.
fs::path PostgresBinaries() {
    std::error_code ec;
    fs::path best;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const fs::path bin = entry.path() / "bin";
        if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl") && (best.empty() || bin > best)) best = bin;
    }
    return best;
}

PgServer::PgServer() : bin_(PostgresBinaries()) {
    std::string pattern = (fs::temp_directory_path() / "benchory-pg-XXXXXX").string();
    // mkdtemp fills in the Xs in place; on failure folder_ stays empty and Create reports it.
    if (::mkdtemp(pattern.data())) folder_ = pattern;
}

PgServer::~PgServer() {
    if (running_) Stop();
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
}

bool PgServer::Run(const std::string& command, std::string* error) const {
    // As root the server's programs run as nobody, in a folder nobody owns.
    const std::string line =
        (::geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c " + Quoted(command) : command) +
        " >>" + Quoted((folder_ / "commands.log").string()) + " 2>&1";
    const int rc = std::system(line.c_str());
    if (rc == 0) return true;
    // Because every command appends to the same log, the error carries the output of earlier
    // commands too.
    if (error) {
        std::ifstream in(folder_ / "commands.log");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        *error = "failed: " + command + "\n" + text;
    }
    return false;
}

bool PgServer::Create(std::string* error) {
    if (bin_.empty()) {
        if (error) *error = "PostgreSQL's initdb is not installed (scripts/setup installs it)";
        return false;
    }
    if (folder_.empty()) {
        if (error) *error = "no temporary folder";
        return false;
    }
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        // initdb runs as nobody and must be able to create the data folder inside this one.
        if (!nobody || ::chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            if (error) *error = "cannot hand the server's folder to the user nobody";
            return false;
        }
    }
    const fs::path data = folder_ / "data";
    if (!Run((bin_ / "initdb").string() + " -D " + Quoted(data.string()) +
                 " -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync",
             error))
        return false;
    // The administrator comes in on trust; every other role needs its password.
    {
        // Closing the stream at the end of this block puts the file on disk before Start launches
        // the server that reads it.
        std::ofstream hba(data / "pg_hba.conf", std::ios::trunc);
        hba << "local all postgres trust\nlocal all all scram-sha-256\n";
    }
    return Start(error);
}

bool PgServer::Start(std::string* error) {
    // -k puts the socket in the folder and an empty listen_addresses turns TCP off, so Target's
    // host path is the only way in.
    const std::string options = "-k " + folder_.string() + " -c listen_addresses='' -p 5432 -c fsync=off";
    running_ = Run((bin_ / "pg_ctl").string() + " -D " + Quoted((folder_ / "data").string()) + " -l " +
                       Quoted((folder_ / "server.log").string()) + " -w -t 60 -o " + Quoted(options) + " start",
                   error);
    return running_;
}

bool PgServer::Stop(std::string* error) {
    const bool ok = Run((bin_ / "pg_ctl").string() + " -D " + Quoted((folder_ / "data").string()) +
                            " -m fast -w -t 60 stop",
                        error);
    // running_ stays true after a failed stop, so the destructor tries again.
    if (ok) running_ = false;
    return ok;
}

std::string PgServer::Target(const std::string& user, const std::string& database) const {
    return "host=" + folder_.string() + " port=5432 user=" + user + " dbname=" + database;
}

}  // namespace benchory::testing
