// benchory-dashboard: the line's audit database as web pages and JSON, read
// only. Listens on 127.0.0.1 unless told otherwise; any other address needs
// an account file.
#include "Accounts.h"
#include "Queries.h"
#include "Server.h"

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace {

using namespace benchory::dashboard;

// Reads one line from standard input, without echo on a terminal.
std::string ReadPassword() {
    // Echo is switched off only when standard input is a terminal whose settings could be read;
    // piped input is read as is, with no prompt.
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        std::cerr << "Password: " << std::flush;
        termios quiet = saved;
        // Only ECHO is cleared, so line mode stays on and getline still returns at Enter.
        quiet.c_lflag &= tcflag_t(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string password;
    std::getline(std::cin, password);
    // The newline is printed because the typed Enter was not echoed.
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
    }
    return password;
}

// The first variable that is set and non-empty wins; an empty result is refused later in main.
std::string DefaultTarget() {
    for (const char* name : {"BENCHORY_DASHBOARD_DB", "BENCHORY_AUDIT_DB"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Benchory line dashboard: the audit database's records as pages and JSON, read only"};
    std::string listen = "127.0.0.1";
    int port = 8080;
    std::string target = DefaultTarget();
    std::string accountFile;
    // Minutes here, seconds in ServerOptions: the default 10 gives 600, and the range 1 to 10080
    // runs up to one week.
    long silentMinutes = 10;
    app.add_option("--listen", listen, "address to listen on (default 127.0.0.1; others need --accounts)");
    app.add_option("--port", port, "TCP port (0: any free port, printed at start)")->check(CLI::Range(0, 65535));
    app.add_option("--db", target,
                   "connection string of the audit database (default $BENCHORY_DASHBOARD_DB, else $BENCHORY_AUDIT_DB)");
    app.add_option("--accounts", accountFile, "account file of \"user:hash\" lines (see hash-password)");
    app.add_option("--silent-after", silentMinutes, "minutes after which a quiet station is flagged")
        ->check(CLI::Range(1L, 10080L));
    auto* hash = app.add_subcommand("hash-password", "read a password from standard input, print an account line");
    std::string user;
    hash->add_option("user", user, "the user name")->required();
    CLI11_PARSE(app, argc, argv);

    if (!StartSodium()) {
        std::cerr << "benchory-dashboard: cannot start libsodium\n";
        return 1;
    }
    // hash-password prints one account line and exits before any database or listening step.
    if (hash->parsed()) {
        std::string error;
        const auto entry = Accounts::Entry(user, ReadPassword(), &error);
        if (!entry) {
            std::cerr << "benchory-dashboard: " << error << "\n";
            return 2;
        }
        std::cout << *entry << "\n";
        return 0;
    }

    ServerOptions options;
    options.silentLimitSeconds = silentMinutes * 60;
    // With an account file any address is allowed; without one only a local address is.
    if (!accountFile.empty()) {
        std::string error;
        options.accounts = Accounts::Load(accountFile, &error);
        if (!options.accounts) {
            std::cerr << "benchory-dashboard: " << error << "\n";
            return 2;
        }
    } else if (!IsLocalAddress(listen)) {
        std::cerr << "benchory-dashboard: listening on " << listen
                  << " lets other machines read the line's records: give an account file with --accounts\n";
        return 2;
    }
    if (target.empty()) {
        std::cerr << "benchory-dashboard: no audit database: give --db or set BENCHORY_DASHBOARD_DB\n";
        return 2;
    }
    ConnectionPool pool(target);
    {
        std::string error;
        // A connection is taken before listening, so a wrong connection string or a refused login
        // ends the program with 3 at start rather than on the first request.
        if (!pool.Take(&error)) {
            std::cerr << "benchory-dashboard: " << error << "\n";
            return 3;
        }
    }

    // SIGINT and SIGTERM stop the server from a thread of their own.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the server or stopper thread exists, so later threads inherit the mask and
    // the signals wait for sigwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::Server server;
    InstallRoutes(server, pool, options);
    // With port 0 the system picks the port and bind_to_any_port returns it, for example 41237; a
    // failed bind of either kind gives -1.
    const int bound = port == 0 ? server.bind_to_any_port(listen) : (server.bind_to_port(listen, port) ? port : -1);
    if (bound < 0) {
        std::cerr << "benchory-dashboard: cannot listen on " << listen << " port " << port << "\n";
        return 3;
    }
    const std::string host = listen.find(':') != std::string::npos ? "[" + listen + "]" : listen;
    std::cout << "benchory-dashboard: http://" << host << ":" << bound << "/" << std::endl;

    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
    });
    const bool served = server.listen_after_bind();
    // Wake the stopper if the server ended on its own.
    if (!served) ::kill(::getpid(), SIGTERM);
    stopper.join();
    return served ? 0 : 3;
}
