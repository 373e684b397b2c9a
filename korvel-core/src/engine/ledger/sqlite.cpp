/*
 * Wraps SQLite's C API in owning types that return errors as values. Connection owns the database
 * handle. It keeps each statement it prepares, keyed by SQL text, and lends them out as Cached
 * borrows that reset the statement when they end. execute goes through that cache, binds the
 * parameters and runs the statement. Statement owns one prepared handle and keeps the connection
 * handle only to read error text. Transaction sends BEGIN through execute and sends ROLLBACK from
 * its destructor unless commit succeeded.
 */
#include "engine/ledger/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace korvel_core::engine::sqlite {
namespace {

// A failed open can leave db null, so the generic text for the code is used then; with a handle,
// the handle's latest message is used.
Error error_of(sqlite3* db, int code) {
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error{code, text ? text : sqlite3_errstr(code)};
}

// Column numbers are 0-based, so asking column 2 for an integer and finding text gives "column 2
// is not an integer".
Error type_error(int column, const char* wanted) {
  return Error{SQLITE_MISMATCH, "column " + std::to_string(column) + " is not " + wanted};
}

}  // namespace

// ---- Statement --------------------------------------------------------------

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Both pointers of the moved-from statement become null, so its destructor finalizes nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The handle being replaced is finalized before taking the other's, so it does not leak.
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Error Statement::error(int code) const { return error_of(db_, code); }

Result<void> Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* s = std::get_if<std::string>(&value)) {
    // SQLite takes lengths as int, so an oversized string is refused before the cast could wrap.
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may die once bind returns.
    if (s->size() > INT_MAX) return unexpected(Error{SQLITE_TOOBIG, "text too long"});
    rc = sqlite3_bind_text(stmt_, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  } else {
    const auto& b = std::get<Blob>(value);
    if (b.size() > INT_MAX) return unexpected(Error{SQLITE_TOOBIG, "blob too long"});
    // A zero-length blob must still bind as a blob, not as NULL.
    rc = b.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                   : sqlite3_bind_blob(stmt_, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_all(std::span<const Value> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite counts parameters from 1, so values[0] binds ?1. Binding stops at the first failure
    // and leaves the earlier bindings in place.
    auto r = bind(static_cast<int>(i + 1), values[i]);
    if (!r) return r;
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  // Any other code, such as SQLITE_BUSY or a constraint failure, becomes an Error carrying the
  // handle's message.
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return unexpected(error(rc));
}

Result<void> Statement::run() {
  // Steps until SQLITE_DONE, so the rows of a SELECT are skipped. An error partway returns at
  // once.
  for (;;) {
    auto r = step();
    if (!r) return unexpected(std::move(r).error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  // Clearing bindings sets every parameter to NULL, so a later run cannot silently reuse earlier
  // values. The return codes are not checked.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columns() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::int64_t> Statement::int64(int column) const {
  // The stored type is checked, so a text "5" or a real 5.0 fails rather than being converted.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER)
    return unexpected(type_error(column, "an integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return unexpected(type_error(column, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  // A null pointer for empty text gives "" of length 0. The length from column_bytes keeps any
  // embedded NUL bytes.
  return std::string(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
}

Result<Blob> Statement::blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return unexpected(type_error(column, "a blob"));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  // An empty blob comes back as a null pointer, which yields an empty Blob.
  return p ? Blob(p, p + n) : Blob{};
}

Cached::~Cached() {
  // A moved-from Cached holds null and resets nothing.
  if (stmt_) stmt_->reset();
}

// ---- Connection -------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& file) {
  const std::string& name = file.native();
  // c_str() would cut the name at the NUL and name a different file.
  if (name.find('\0') != std::string::npos)
    return unexpected(Error{SQLITE_CANTOPEN, "the file name holds a NUL byte"});
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    // sqlite3_open_v2 may return a handle even when it fails, so the handle is closed after its
    // message is read.
    sqlite3_close(db);
    return unexpected(std::move(e));
  }
  // Extended codes carry extra detail in the upper bits; Error::full masks to the low byte, so for
  // example SQLITE_FULL still matches.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      log_watch_(std::move(other.log_watch_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    log_watch_ = std::move(other.log_watch_);
  }
  return *this;
}

void Connection::close() {
  // Statements must be finalised before the connection can close.
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  // The LogWatch is freed only after the handle is closed, so the hook never points at freed
  // memory while the handle lives.
  log_watch_.reset();
}

Result<Connection> Connection::open_sibling() const {
  // An in-memory or temporary database yields null or an empty name and is refused.
  const char* name = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  if (!name || !*name) return unexpected(Error{SQLITE_CANTOPEN, "the database has no file"});
  sqlite3_vfs* vfs = nullptr;
  // If the VFS query fails, null selects the default VFS. Without SQLITE_OPEN_CREATE, the file
  // must already exist.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK) vfs = nullptr;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs ? vfs->zName : nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    sqlite3_close(db);
    return unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection sibling(db);
  // A connection learns that the database keeps a log when it first reads
  // it; until then a checkpoint through it finds nothing to do.
  if (auto read = sibling.batch("PRAGMA schema_version"); !read) return unexpected(std::move(read).error());
  return sibling;
}

void Connection::checkpoint_elsewhere(int pages, std::function<void()> due) {
  // Being on the heap keeps the watch's address fixed when the Connection moves. A second call
  // frees the old watch and registers the new one.
  log_watch_ = std::make_unique<LogWatch>(LogWatch{pages, std::move(due)});
  // The hook takes the place of SQLite's own checkpoint after commits.
  sqlite3_wal_hook(
      db_,
      [](void* watch, sqlite3*, const char*, int in_log) {
        auto* w = static_cast<LogWatch*>(watch);
        // in_log is the number of pages now in the log. With pages set to 1000, a commit leaving
        // 1000 pages calls due, while one leaving 999 does not.
        if (in_log >= w->pages) w->due();
        return SQLITE_OK;
      },
      log_watch_.get());
}

Result<void> Connection::checkpoint() {
  // PASSIVE copies only frames no reader still needs and never waits on locks. The page counts are
  // not requested.
  int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) return unexpected(error(rc));
  return {};
}

Error Connection::error(int code) const { return error_of(db_, code); }

Result<void> Connection::busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return unexpected(error(rc));
  return {};
}

Result<void> Connection::batch(const char* sql) {
  char* message = nullptr;
  // The message is allocated by SQLite, so it is copied into the Error before sqlite3_free
  // releases it.
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e{rc, message ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > INT_MAX) return unexpected(Error{SQLITE_TOOBIG, "statement too long"});
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return unexpected(error(rc));
  // Text holding only whitespace or comments prepares with SQLITE_OK but yields no statement.
  if (!stmt) return unexpected(Error{SQLITE_MISUSE, "empty statement"});
  return Statement(db_, stmt);
}

Result<Cached> Connection::cached(std::string_view sql) {
  // Lookup is by exact text, so "SELECT 1" and "select 1" are separate entries. Nothing is ever
  // evicted from the cache.
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    auto stmt = prepare(sql);
    if (!stmt) return unexpected(std::move(stmt).error());
    // unique_ptr keeps each Statement at a fixed address, so a Cached pointer survives a rehash of
    // the map.
    it = cache_.emplace(std::string(sql), std::make_unique<Statement>(std::move(stmt).value())).first;
  }
  return Cached(it->second.get());
}

bool Error::full() const { return (code & 0xff) == SQLITE_FULL; }

Result<void> Connection::execute(std::string_view sql, std::span<const Value> params) {
  auto stmt = cached(sql);
  if (!stmt) return unexpected(std::move(stmt).error());
  // If bind fails, the borrow still ends, and the Cached destructor resets and clears the
  // statement.
  auto bound = (*stmt)->bind_all(params);
  if (!bound) return bound;
  return (*stmt)->run();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// ---- Transaction ------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn) {
  auto r = conn.execute("BEGIN", {});
  if (!r) return unexpected(std::move(r).error());
  // Only a raw pointer is kept, so the connection must outlive the transaction.
  return Transaction(conn);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!conn_) return unexpected(Error{SQLITE_MISUSE, "no transaction"});
  auto r = conn_->execute("COMMIT", {});
  // After a failed commit, conn_ stays set, so the destructor still sends ROLLBACK.
  if (r) conn_ = nullptr;
  return r;
}

void Transaction::rollback() {
  if (!conn_) return;
  (void)conn_->execute("ROLLBACK", {});
  conn_ = nullptr;
}

}  // namespace korvel_core::engine::sqlite
