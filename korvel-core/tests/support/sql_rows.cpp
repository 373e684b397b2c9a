#include "support/sql_rows.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace korvel_test {
namespace {

// A mount just stopped may still be letting go of the ledger (its writer
// thread commits what was left behind as it ends): wait for its lock as the
// ledger's own connection does, rather than fail at once.
void wait_for_locks(sqlite3* conn) { sqlite3_busy_timeout(conn, 5000); }

}  // namespace

std::vector<std::string> sql_rows(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* conn = nullptr;
  if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK) {
    ADD_FAILURE() << "open " << db << ": " << sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return out;
  }
  wait_for_locks(conn);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string line;
    for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
      if (col > 0) line += '|';
      if (sqlite3_column_type(stmt, col) == SQLITE_NULL)
        line += "NULL";
      else
        line += reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    }
    out.push_back(line);
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn);
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

void sql_exec(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  sqlite3_open(db.c_str(), &conn);
  wait_for_locks(conn);
  char* message = nullptr;
  if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
    ADD_FAILURE() << sql << ": " << (message ? message : sqlite3_errmsg(conn));
  sqlite3_free(message);
  sqlite3_close(conn);
}

}  // namespace korvel_test
