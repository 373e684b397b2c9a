#pragma once
// A thin owning layer over SQLite's C API: a connection with a cache of
// prepared statements keyed by their SQL text, statements that bind and read
// values, and a transaction that rolls back unless committed. Errors come back
// as values carrying SQLite's own text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "korvel_core/expected.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace korvel_core::engine::sqlite {

struct Error {
  int code = 0;
  std::string message;
  // The disk (or the database's size limit) had no room for the change.
  bool full() const;
};

template <typename T>
using Result = Expected<T, Error>;

using Blob = std::vector<std::uint8_t>;
// A parameter or column value of any SQL type.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string, Blob>;

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  Result<void> bind(int index, const Value& value);
  Result<void> bind_all(std::span<const Value> values);
  // True when a row is ready to be read, false when the statement is done.
  Result<bool> step();
  // Runs the statement to its end, discarding any rows.
  Result<void> run();
  // Ready for another execution with no parameters bound.
  void reset();

  int columns() const;
  bool is_null(int column) const;
  // Reading a column that holds a value of another storage class fails
  // instead of converting, so a damaged row is noticed.
  Result<std::int64_t> int64(int column) const;
  Result<std::string> text(int column) const;
  Result<Blob> blob(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error error(int code) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement borrowed from the connection's cache; it is reset and its
// parameters cleared when the borrow ends, so no read stays open by accident.
class Cached {
 public:
  explicit Cached(Statement* stmt) : stmt_(stmt) {}
  ~Cached();
  Cached(Cached&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Cached& operator=(Cached&&) = delete;
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;

  Statement& operator*() const { return *stmt_; }
  Statement* operator->() const { return stmt_; }

 private:
  Statement* stmt_;
};

class Connection {
 public:
  // Read-write, created when missing, URI names allowed, and without SQLite's
  // own connection mutex: the caller serialises every use.
  static Result<Connection> open(const std::filesystem::path& file);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<void> busy_timeout(int milliseconds);
  // Runs several ';'-separated statements in one go.
  Result<void> batch(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // The prepared statement for this SQL text, prepared on first use.
  Result<Cached> cached(std::string_view sql);
  // Prepares (through the cache), binds and runs a statement with no rows.
  Result<void> execute(std::string_view sql, std::span<const Value> params);
  std::int64_t last_insert_rowid() const;

  // Another connection to the same database file, through the same file
  // system layer; it fails for a database that has no file.
  Result<Connection> open_sibling() const;
  // In WAL mode, commits stop copying the log into the database themselves
  // (which syncs the file): after each commit that leaves `pages` pages or
  // more in the log, `due` is called on the committing thread instead.
  void checkpoint_elsewhere(int pages, std::function<void()> due);
  // Copies what it can of the log into the database, waiting for nobody.
  Result<void> checkpoint();

 private:
  struct LogWatch {
    int pages;
    std::function<void()> due;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  Error error(int code) const;
  void close();

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
  // Where SQLite's log hook points; moves with the connection.
  std::unique_ptr<LogWatch> log_watch_;
};

// "BEGIN" now, "ROLLBACK" at the end of the scope unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Result<void> commit();
  // Rolls back now; a failure of the rollback itself is ignored.
  void rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace korvel_core::engine::sqlite
