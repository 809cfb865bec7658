/*
 * Opens a fresh libpq connection for each call, runs one statement with PQexec and closes it
 * again. Rows give the first column of the first row. A failed connection or any status other than
 * rows or command-done becomes an error string, and anything else gives an empty string.
 */
#include "PgSql.h"

#include <libpq-fe.h>

namespace benchory::testing {

std::string Sql(const std::string& target, const std::string& sql) {
    PGconn* c = PQconnectdb(target.c_str());
    std::string value;
    if (PQstatus(c) != CONNECTION_OK) {
        value = std::string("error:") + PQerrorMessage(c);
    } else {
        PGresult* r = PQexec(c, sql.c_str());
        const auto status = PQresultStatus(r);
        if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) {
            value = PQgetvalue(r, 0, 0);
        } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
            value = std::string("error:") + (state ? state : "") + " " + PQresultErrorMessage(r);
        }
        PQclear(r);
    }
    PQfinish(c);
    return value;
}

}  // namespace benchory::testing
