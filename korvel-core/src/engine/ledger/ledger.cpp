#include "engine/ledger/ledger.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "engine/ledger/reserve.hpp"
#include "engine/ledger/sqlite.hpp"
#include "engine/ledger/write_behind.hpp"
#include "korvel_core/config.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/private_file.hpp"

namespace korvel_core::engine::ledger {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::ledger";

constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS observations(path TEXT PRIMARY KEY, size INTEGER NOT NULL, time INTEGER NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS journal(seq INTEGER PRIMARY KEY, op TEXT NOT NULL, path TEXT NOT NULL, dest "
    "TEXT, base TEXT, size INTEGER, time INTEGER);"
    "CREATE TABLE IF NOT EXISTS pins(path TEXT PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS signatures(path TEXT PRIMARY KEY, sig BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
    // What uploads sent (see `Ledger::sent_recorder`). A table of its own, so a
    // database of an earlier run gains it and one of a later run still opens.
    "CREATE TABLE IF NOT EXISTS sent(path TEXT NOT NULL, size INTEGER NOT NULL, digest BLOB NOT NULL, "
    "PRIMARY KEY(path, size, digest));"
    "INSERT OR IGNORE INTO meta(name, value) VALUES ('version', '1');";

constexpr std::string_view insert_marker = "INSERT INTO journal(op, path) VALUES ('w', ?1)";
constexpr std::string_view delete_marker = "DELETE FROM journal WHERE op = 'w' AND path = ?1";
constexpr std::string_view delete_seq = "DELETE FROM journal WHERE seq = ?1";
// Pending moves ('M', path and dest) and removals ('R', path): taken in,
// not yet folded into plans. Of several equal ones the oldest goes first,
// as the fold takes them in order.
constexpr std::string_view insert_pending = "INSERT INTO journal(op, path, dest) VALUES (?1, ?2, ?3)";
constexpr std::string_view delete_pending =
    "DELETE FROM journal WHERE seq = (SELECT min(seq) FROM journal WHERE op = ?1 AND path = ?2 AND "
    "dest IS ?3)";
// The newest few uploads of a path are kept: a crash can lose the answers,
// and the observations written behind, of more than the last one.
constexpr std::string_view insert_sent = "INSERT OR REPLACE INTO sent(path, size, digest) VALUES (?1, ?2, ?3)";
constexpr std::string_view trim_sent =
    "DELETE FROM sent WHERE path = ?1 AND rowid NOT IN (SELECT rowid FROM sent WHERE path = ?1 ORDER BY rowid "
    "DESC LIMIT 4)";
constexpr std::string_view upsert_observation =
    "INSERT OR REPLACE INTO observations(path, size, time, shown) VALUES (?1, ?2, ?3, ?4)";

// Process-wide, so numbers of rewrites that could not be stored keep
// ascending across every ledger of the process.
std::atomic<Seq> fallback_seqs{fallback_start};

sqlite::Value text(const RelPath& p) { return p.str(); }

// Why a change that must be stored at once is refused while writes wait for
// room on the disk: it would overtake them.
sqlite::Error waiting_for_room() {
  return sqlite::Error{SQLITE_FULL, "not stored: earlier writes wait until the disk has room"};
}
sqlite::Value number(std::uint64_t v) { return static_cast<std::int64_t>(v); }

using Clock = std::chrono::system_clock;

// A time shown, as nanoseconds since the epoch; NULL for none.
sqlite::Value nanoseconds(const std::optional<Clock::time_point>& t) {
  if (!t) return nullptr;
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count());
}

// The time a file showed is a column added after the table was first made:
// a database of an earlier run gains it, and an earlier build, which names
// the columns it reads and writes, still uses the table.
Expected<void, sqlite::Error> add_shown_column(sqlite::Connection& c) {
  auto q = c.prepare("SELECT count(*) FROM pragma_table_info('observations') WHERE name = 'shown'");
  if (!q) return unexpected(q.error());
  auto row = q->step();
  if (!row) return unexpected(row.error());
  auto count = *row ? q->int64(0) : Expected<std::int64_t, sqlite::Error>(0);
  if (!count) return unexpected(count.error());
  if (*count > 0) return {};
  return c.batch("ALTER TABLE observations ADD COLUMN shown INTEGER");
}

std::string subtree(std::string_view head) { return fmt::format("{}{}", head, subtree_clause); }

// The keys of a sorted container that equal `p` or lie beneath it. For the
// root only the root itself counts, as in the SQL subtree clause.
template <typename Container, typename Key>
std::vector<RelPath> keys_within(const Container& c, const Key& key_of, const RelPath& p) {
  std::vector<RelPath> out;
  if (auto it = c.find(p); it != c.end()) out.push_back(p);
  if (p.is_root()) return out;
  // "p/\x01" sorts after "p/" and before every real descendant, since no
  // component holds a NUL byte.
  for (auto it = c.lower_bound(p.join("\x01")); it != c.end() && key_of(*it).is_descendant_of(p); ++it)
    out.push_back(key_of(*it));
  return out;
}

const RelPath& set_key(const RelPath& p) { return p; }
template <typename V>
const RelPath& map_key(const std::pair<const RelPath, V>& e) {
  return e.first;
}

struct Row {
  char op;
  const RelPath* path;
  const RelPath* dest = nullptr;
  const RelPath* base = nullptr;
  std::optional<Observation> seen;
};

Row row_of(const Plan& plan) {
  if (auto* s = std::get_if<model::plan::Save>(&plan.v))
    return Row{'s', &s->path, nullptr, s->base ? &*s->base : nullptr, s->known};
  if (auto* m = std::get_if<model::plan::Move>(&plan.v)) return Row{'m', &m->from, &m->to, nullptr, m->seen};
  const auto& r = std::get<model::plan::Remove>(plan.v);
  return Row{r.dir ? 'd' : 'r', &r.path, nullptr, nullptr, std::nullopt};
}

sqlite::Value optional_text(const RelPath* p) { return p ? text(*p) : sqlite::Value(nullptr); }

// The row parameters (letter, path, dest) of a pending move or removal;
// none for other operations, which are kept as write markers.
std::optional<std::array<sqlite::Value, 3>> pending_row(const Operation& op) {
  if (auto* m = std::get_if<model::op::Move>(&op.v))
    return std::array<sqlite::Value, 3>{std::string("M"), text(m->from), text(m->to)};
  if (auto* r = std::get_if<model::op::Remove>(&op.v))
    return std::array<sqlite::Value, 3>{std::string("R"), text(r->path), sqlite::Value(nullptr)};
  return std::nullopt;
}

}  // namespace

Ledger::Ledger(sqlite::Connection conn) : sql_(std::make_shared<write_behind::WriteBehind>(std::move(conn))) {}

std::shared_ptr<write_behind::WriteBehind> Ledger::behind() const {
  return sql_ && sql_->behind() ? sql_ : nullptr;
}

Expected<Ledger, OpenError> Ledger::open(const std::filesystem::path& db) {
  // Set once the steps reach the ledger's own tables: from then on an error of
  // SQL itself (no such column, a refused row) or a value of the wrong type
  // means the file holds tables of another shape.
  bool in_tables = false;
  auto fail = [&](const sqlite::Error& e) -> Expected<Ledger, OpenError> {
    KLOG_ERROR("{} is unreadable: {}", db.string(), e.message);
    const int code = e.code & 0xff;
    const bool corrupt = code == SQLITE_CORRUPT || code == SQLITE_NOTADB || code == SQLITE_FORMAT;
    const bool misshapen = code == SQLITE_ERROR || code == SQLITE_CONSTRAINT || code == SQLITE_MISMATCH;
    return unexpected(OpenError{e, corrupt || (in_tables && misshapen)});
  };
  // SQLite makes the files beside the database (its log, its shared-memory
  // index, its rollback journal) with the database file's own mode, so a
  // private database keeps new ones private; one left by an earlier run
  // keeps its mode until it is changed here. A file that cannot be opened
  // here is left for SQLite to report.
  if (const int fd = open_private(db, O_RDONLY); fd >= 0) ::close(fd);
  for (const char* side : {"-wal", "-shm", "-journal"}) make_private(db.native() + side);
  auto conn = sqlite::Connection::open(db);
  if (!conn) return fail(conn.error());
  sqlite::Connection& c = *conn;
  if (auto r = c.busy_timeout(5000); !r) return fail(r.error());
  bool wal = config::ledger_wal(db.parent_path());
  if (auto r = c.batch(wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL"); !r)
    return fail(r.error());
  // Every statement of the ledger reads or writes a row or two by its path,
  // and the system keeps the file's pages cached anyway. SQLite's own cache
  // (2 MB by default) only fills up once a large folder's entries have been
  // recorded, and then stays resident for the rest of the run.
  if (auto r = c.batch("PRAGMA cache_size=-512"); !r) return fail(r.error());
  {
    auto mode = c.prepare(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=TRUNCATE");
    if (!mode) return fail(mode.error());
    auto row = mode->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(sqlite::Error{0, "the journal mode was not reported"});
  }
  in_tables = true;
  if (auto r = c.batch(schema); !r) return fail(r.error());
  if (auto r = add_shown_column(c); !r) return fail(r.error());

  Ledger ledger(std::move(c));
  ledger.reserve_ = std::make_shared<Reserve>(db.native() + ".reserve");
  ledger.sql_->on_full([reserve = ledger.reserve_] { return reserve->release(); });
  auto held = ledger.sql_->use();
  sqlite::Connection& lc = *held;
  {
    auto q = lc.prepare("SELECT path, size, time, shown FROM observations");
    if (!q) return fail(q.error());
    for (;;) {
      auto row = q->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto path = q->text(0);
      auto size = q->int64(1);
      auto time = q->int64(2);
      if (!path) return fail(path.error());
      if (!size) return fail(size.error());
      if (!time) return fail(time.error());
      const RelPath at(*path);
      const Observation seen{static_cast<std::uint64_t>(*size), static_cast<std::uint64_t>(*time)};
      ledger.observations[at] = seen;
      if (q->is_null(3)) continue;
      auto shown = q->int64(3);
      if (!shown) return fail(shown.error());
      ledger.shown_[at] = Shown{
          seen,
          Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(*shown)))};
    }
  }
  auto load_paths = [&](const char* sql, std::set<RelPath>& into) -> Expected<void, sqlite::Error> {
    auto q = lc.prepare(sql);
    if (!q) return unexpected(q.error());
    for (;;) {
      auto row = q->step();
      if (!row) return unexpected(row.error());
      if (!*row) return {};
      auto path = q->text(0);
      if (!path) return unexpected(path.error());
      into.insert(RelPath(*path));
    }
  };
  if (auto r = load_paths("SELECT path FROM journal WHERE op IN ('w', 's')", ledger.local_only); !r)
    return fail(r.error());
  if (auto r = load_paths("SELECT path FROM pins", ledger.pins); !r) return fail(r.error());
  ledger.unreadable = false;
  return ledger;
}

Ledger Ledger::left_in_place(std::filesystem::path db) {
  Ledger ledger;
  ledger.unread_file_ = std::move(db);
  return ledger;
}

bool Ledger::exec(std::string_view sql, const RelPath& param, Store how) {
  sqlite::Value v = text(param);
  return exec(sql, std::span<const sqlite::Value>(&v, 1), how);
}

template <typename Run>
auto Ledger::with_room(Run&& store) -> decltype(store()) {
  auto r = store();
  if (r) {
    if (reserve_) reserve_->restore();
    return r;
  }
  if ((r.error().code & 0xff) != SQLITE_FULL || !reserve_ || !reserve_->release()) return r;
  return store();
}

template <typename Run>
auto Ledger::store_now(Run&& run) {
  auto conn = sql_->use();
  using Result = decltype(run(*conn));
  if (conn.waiting()) return Result(unexpected(waiting_for_room()));
  return with_room([&] { return run(*conn); });
}

bool Ledger::exec(std::string_view sql, std::span<const sqlite::Value> params, Store how) {
  if (!sql_) return true;
  if (how == Store::behind) {
    const Statement one{sql, {params.begin(), params.end()}};
    keep(std::span(&one, 1));
    return true;
  }
  auto run = [&](sqlite::Connection& conn) { return conn.execute(sql, params); };
  auto stored = [&]() -> Expected<void, sqlite::Error> {
    if (how == Store::now) return store_now(run);
    auto conn = sql_->use();
    if (conn.waiting()) return unexpected(waiting_for_room());
    return run(*conn);
  }();
  if (!stored) {
    KLOG_ERROR("ledger: {}", stored.error().message);
    return false;
  }
  return true;
}

void Ledger::keep(std::span<const Statement> statements) {
  if (!sql_ || statements.empty()) return;
  auto conn = sql_->use();
  auto queue = [&] {
    for (const auto& st : statements) conn.defer(st.sql, st.params);
  };
  if (conn.waiting()) {
    queue();
    return;
  }
  auto run = [&]() -> Expected<void, sqlite::Error> {
    std::optional<sqlite::Transaction> tx;
    if (statements.size() > 1) {
      auto begun = sqlite::Transaction::begin(*conn);
      if (!begun) return unexpected(begun.error());
      tx.emplace(std::move(*begun));
    }
    for (const auto& st : statements)
      if (auto r = conn->execute(st.sql, st.params); !r) return r;
    if (tx) return tx->commit();
    return {};
  };
  auto stored = with_room(run);
  if (stored) return;
  if ((stored.error().code & 0xff) == SQLITE_FULL) {
    // Dropped, it would leave the table behind memory until the next start;
    // it goes in once there is room, still before anything made later.
    queue();
    conn.wait_for_room();
    return;
  }
  KLOG_ERROR("ledger: {}", stored.error().message);
}

Loaded Ledger::journal_load() {
  Loaded out;
  if (!sql_) return out;
  auto conn = sql_->use();
  auto q = conn->cached("SELECT seq, op, path, dest, base, size, time FROM journal ORDER BY seq");
  if (!q) {
    KLOG_ERROR("ledger journal: {}", q.error().message);
    return out;
  }
  sqlite::Statement& s = **q;
  auto optional_int = [&](int col) -> Expected<std::optional<std::int64_t>, sqlite::Error> {
    if (s.is_null(col)) return std::optional<std::int64_t>();
    auto v = s.int64(col);
    if (!v) return unexpected(v.error());
    return std::optional<std::int64_t>(*v);
  };
  auto optional_text = [&](int col) -> Expected<std::optional<std::string>, sqlite::Error> {
    if (s.is_null(col)) return std::optional<std::string>();
    auto v = s.text(col);
    if (!v) return unexpected(v.error());
    return std::optional<std::string>(std::move(*v));
  };
  for (;;) {
    auto row = s.step();
    if (!row) {
      KLOG_ERROR("ledger journal: {}", row.error().message);
      return out;
    }
    if (!*row) return out;
    auto seq = s.int64(0);
    auto op = s.text(1);
    auto path_text = s.text(2);
    auto dest = optional_text(3);
    auto base = optional_text(4);
    auto size = optional_int(5);
    auto time = optional_int(6);
    const sqlite::Error* bad = !seq         ? &seq.error()
                               : !op        ? &op.error()
                               : !path_text ? &path_text.error()
                               : !dest      ? &dest.error()
                               : !base      ? &base.error()
                               : !size      ? &size.error()
                               : !time      ? &time.error()
                                            : nullptr;
    if (bad) {
      KLOG_ERROR("ledger journal: {}", bad->message);
      return out;
    }
    high_water_ = std::max(high_water_, *seq);
    RelPath path(*path_text);
    if (path.is_root() || path.str() != *path_text) continue;
    if (op->size() != 1) continue;
    std::optional<Observation> seen;
    if (size->has_value() && time->has_value())
      seen = Observation{static_cast<std::uint64_t>(**size), static_cast<std::uint64_t>(**time)};
    switch ((*op)[0]) {
      case 'w': {
        Operation w = model::op::Write{path};
        if (!model::contains(out.writes, w)) out.writes.push_back(std::move(w));
        continue;
      }
      case 's': {
        std::optional<RelPath> b;
        if (base->has_value()) b = RelPath(**base);
        out.plans.emplace_back(*seq, model::plan::Save{seen, path, b});
        continue;
      }
      case 'm':
        if (!dest->has_value() || !seen) continue;
        out.plans.emplace_back(*seq, model::plan::Move{path, RelPath(**dest), *seen});
        continue;
      case 'r': out.plans.emplace_back(*seq, model::plan::Remove{path, false}); continue;
      case 'M':
        if (!dest->has_value()) continue;
        out.pending.push_back(model::op::Move{path, RelPath(**dest)});
        continue;
      case 'R': out.pending.push_back(model::op::Remove{path}); continue;
      case 'd': out.plans.emplace_back(*seq, model::plan::Remove{path, true}); continue;
      case 'F':
      case 'f':
        if (!dest->has_value()) continue;
        out.folder_moves.push_back({*seq, path, RelPath(**dest), (*op)[0] == 'f'});
        continue;
      default: continue;
    }
  }
}

std::vector<std::pair<Seq, Plan>> Ledger::number_in_memory(std::vector<Plan> plans) {
  std::vector<std::pair<Seq, Plan>> out;
  out.reserve(plans.size());
  for (auto& plan : plans) {
    Seq seq = std::max(fallback_seqs.fetch_add(1), high_water_ + 1);
    high_water_ = seq;
    out.emplace_back(seq, std::move(plan));
  }
  return out;
}

Expected<void, sqlite::Error> Ledger::clear_markers(sqlite::Connection& conn, std::span<const RelPath> cleared) {
  std::set<RelPath> paths(cleared.begin(), cleared.end());
  if (paths.size() <= batch_threshold) {
    for (const auto& p : paths) {
      sqlite::Value v = text(p);
      if (auto r = conn.execute(delete_marker, std::span(&v, 1)); !r) return r;
    }
    return {};
  }
  // The journal has no index on its paths, so each single delete scans the
  // whole table; a burst of thousands of files is cleared in one scan
  // against a temporary list instead.
  if (auto r = conn.batch("CREATE TEMP TABLE IF NOT EXISTS cleared(path TEXT PRIMARY KEY)"); !r) return r;
  for (const auto& p : paths) {
    sqlite::Value v = text(p);
    if (auto r = conn.execute("INSERT OR IGNORE INTO temp.cleared(path) VALUES (?1)", std::span(&v, 1)); !r)
      return r;
  }
  if (auto r = conn.execute(
          "DELETE FROM journal WHERE op = 'w' AND path IN (SELECT path FROM temp.cleared)", {});
      !r)
    return r;
  return conn.execute("DELETE FROM temp.cleared", {});
}

Expected<std::vector<std::pair<Seq, Plan>>, sqlite::Error> Ledger::swap_in_sql(
    sqlite::Connection& conn, std::span<const RelPath> cleared, std::span<const Seq> retired,
    std::vector<Plan>& plans, std::span<const Operation> folded) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return unexpected(tx.error());
  if (auto r = clear_markers(conn, cleared); !r) return unexpected(r.error());
  for (const Operation& op : folded) {
    if (auto row = pending_row(op)) {
      if (auto r = conn.execute(delete_pending, *row); !r) return unexpected(r.error());
    }
  }
  for (Seq seq : retired) {
    sqlite::Value v = seq;
    if (auto r = conn.execute(delete_seq, std::span(&v, 1)); !r) return unexpected(r.error());
  }
  // Numbers are given explicitly, above both the table's largest row and
  // every number handed out before, so plans numbered in memory after an
  // earlier failed rewrite never come after plans inserted later.
  Seq next = high_water_;
  {
    auto q = conn.cached("SELECT max(seq) FROM journal");
    if (!q) return unexpected(q.error());
    auto row = (*q)->step();
    if (!row) return unexpected(row.error());
    if (*row && !(*q)->is_null(0)) {
      auto max = (*q)->int64(0);
      if (!max) return unexpected(max.error());
      next = std::max(next, *max);
    }
  }
  std::vector<std::pair<Seq, Plan>> out;
  out.reserve(plans.size());
  for (const auto& plan : plans) {
    ++next;
    Row row = row_of(plan);
    const sqlite::Value params[] = {
        next,
        std::string(1, row.op),
        text(*row.path),
        optional_text(row.dest),
        optional_text(row.base),
        row.seen ? number(row.seen->size) : sqlite::Value(nullptr),
        row.seen ? number(row.seen->time) : sqlite::Value(nullptr),
    };
    auto r = conn.execute(
        "INSERT INTO journal(seq, op, path, dest, base, size, time) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        params);
    if (!r) return unexpected(r.error());
    out.emplace_back(next, plan);
  }
  if (auto r = tx->commit(); !r) return unexpected(r.error());
  high_water_ = next;
  return out;
}

std::vector<std::pair<Seq, Plan>> Ledger::journal_swap(std::span<const RelPath> cleared,
                                                       std::span<const Seq> retired, std::vector<Plan> plans,
                                                       std::span<const Operation> folded) {
  if (!sql_) return number_in_memory(std::move(plans));
  auto stored =
      store_now([&](sqlite::Connection& conn) { return swap_in_sql(conn, cleared, retired, plans, folded); });
  if (stored) return std::move(stored).value();
  KLOG_ERROR("ledger journal: {}", stored.error().message);
  return number_in_memory(std::move(plans));
}

// Written behind, after whatever the settled plan's outcome left queued (its
// observation above all), and in one transaction with it when the writing
// thread takes both. A crash before that commit leaves the plan in the
// journal, and the next start replays it: a save finds its content on the
// server already. The row is never gone while what its replay recorded is
// not on disk, as statements run in the order they were queued.
void Ledger::journal_retire(Seq seq) {
  if (sql_) sql_->defer(delete_seq, {seq});
}

// Observations are written behind: a download lands one under the state
// lock, and six of them landing at once would otherwise each commit while
// holding up the others.
void Ledger::observe(const RelPath& path, Observation seen, std::optional<Clock::time_point> shown) {
  observations[path] = seen;
  if (shown) {
    shown_[path] = Shown{seen, *shown};
  } else if (auto it = shown_.find(path); it != shown_.end()) {
    if (it->second.version == seen)
      shown = it->second.at;
    else
      shown_.erase(it);
  }
  if (sql_)
    sql_->defer(upsert_observation, {text(path), number(seen.size), number(seen.time), nanoseconds(shown)});
}

std::optional<Clock::time_point> Ledger::shown(const RelPath& path, const Observation& version) const {
  auto it = shown_.find(path);
  if (it == shown_.end() || it->second.version != version) return std::nullopt;
  auto seen = observations.find(path);
  if (seen == observations.end() || seen->second != version) return std::nullopt;
  return it->second.at;
}

std::optional<sqlite::Blob> Ledger::sign_get(const RelPath& path) {
  if (!sql_) return std::nullopt;
  auto conn = sql_->use();
  auto q = conn->cached("SELECT sig FROM signatures WHERE path = ?1");
  if (!q) return std::nullopt;
  if (!(*q)->bind(1, text(path))) return std::nullopt;
  auto row = (*q)->step();
  if (!row || !*row) return std::nullopt;
  auto sig = (*q)->blob(0);
  if (!sig) return std::nullopt;
  return std::move(sig).value();
}

void Ledger::sign_set(const RelPath& path, const sqlite::Blob& sig) {
  if (sql_) sql_->defer("INSERT OR REPLACE INTO signatures(path, sig) VALUES (?1, ?2)", {text(path), sig});
}

Ledger::SentRecorder Ledger::sent_recorder(const RelPath& path) const {
  if (!sql_) return {};
  return [sql = std::weak_ptr(sql_), path](std::uint64_t size, const sqlite::Blob& digest) {
    auto conn = sql.lock();
    if (!conn) return;
    conn->defer(insert_sent, {text(path), number(size), digest});
    conn->defer(trim_sent, {text(path)});
    // Behind the writes already queued, so in order, but not left to the
    // writer's next pass: a kill before that pass would lose the record.
    conn->flush();
  };
}

std::vector<Ledger::Sent> Ledger::sent_to(const RelPath& path) {
  std::vector<Sent> out;
  if (!sql_) return out;
  auto conn = sql_->use();
  auto q = conn->cached("SELECT size, digest FROM sent WHERE path = ?1 ORDER BY rowid DESC");
  if (!q || !(*q)->bind(1, text(path))) return out;
  for (;;) {
    auto row = (*q)->step();
    if (!row || !*row) break;
    auto size = (*q)->int64(0);
    auto digest = (*q)->blob(1);
    if (!size || !digest || *size < 0) continue;
    out.push_back({static_cast<std::uint64_t>(*size), std::move(digest).value()});
  }
  return out;
}

void Ledger::pin_set(const RelPath& path) {
  for (const auto& pin : pins)
    if (path.is_descendant_of(pin)) return;
  for (auto it = pins.begin(); it != pins.end();) {
    if (it->is_descendant_of(path)) {
      exec("DELETE FROM pins WHERE path = ?1", *it);
      it = pins.erase(it);
    } else {
      ++it;
    }
  }
  if (pins.insert(path).second) exec("INSERT INTO pins(path) VALUES (?1)", path);
}

void Ledger::pin_clear(const RelPath& path) {
  if (pins.erase(path)) exec("DELETE FROM pins WHERE path = ?1", path);
}

void Ledger::rekey_memory(const RelPath& from, const RelPath& to) {
  for (const RelPath& old : keys_within(observations, map_key<Observation>, from)) {
    auto node = observations.extract(old);
    observations[old.rebased(from, to)] = node.mapped();
  }
  for (const RelPath& old : keys_within(shown_, map_key<Shown>, from)) {
    auto node = shown_.extract(old);
    shown_[old.rebased(from, to)] = node.mapped();
  }
  for (const RelPath& old : keys_within(local_only, set_key, from)) {
    local_only.erase(old);
    RelPath moved = old.rebased(from, to);
    local_touched_.insert(old);
    local_touched_.insert(moved);
    local_only.insert(std::move(moved));
  }
  for (const RelPath& old : keys_within(pins, set_key, from)) {
    pins.erase(old);
    pins.insert(old.rebased(from, to));
  }
}

namespace {

// The statements that re-key everything at and under ?1 to ?2: the
// journal's rows but those of folder moves, observations, signatures, what
// uploads sent and pins. With `replacing`, what the target held on the
// server is gone (the folder's files take its place), so its signatures and
// sent records go first.
std::vector<std::string> make_rekey_statements(bool replacing) {
  // "?2 || substr(C, length(?1) + 1)" renames C from under ?1 to under ?2.
  const auto rekey = [](std::string_view head, std::string_view column, std::string_view where) {
    return fmt::format("{0} {1} = ?2 || substr({1}, length(?1) + 1) WHERE {2}({1} = ?1 OR ({1} >= ?1 || '/' AND "
                       "{1} < ?1 || '0'))",
                       head, column, where);
  };
  std::vector<std::string> out;
  for (std::string_view column : {"path", "dest", "base"})
    out.push_back(rekey("UPDATE journal SET", column, "op NOT IN ('f', 'F') AND "));
  for (std::string_view table : {"signatures", "sent"}) {
    if (replacing)
      out.push_back(fmt::format("DELETE FROM {} WHERE path = ?2 OR (path >= ?2 || '/' AND path < ?2 || '0')", table));
    out.push_back(rekey(fmt::format("UPDATE OR REPLACE {} SET", table), "path", ""));
  }
  out.push_back(rekey("UPDATE OR REPLACE observations SET", "path", ""));
  out.push_back(rekey("UPDATE OR REPLACE pins SET", "path", ""));
  return out;
}

const std::vector<std::string>& rekey_statements(bool replacing = true) {
  static const std::vector<std::string> replacing_statements = make_rekey_statements(true);
  static const std::vector<std::string> carrying_statements = make_rekey_statements(false);
  return replacing ? replacing_statements : carrying_statements;
}

}  // namespace

Expected<Seq, sqlite::Error> Ledger::record_folder_move(const RelPath& from, const RelPath& to) {
  Seq seq = 0;
  if (sql_) {
    const sqlite::Value both[] = {text(from), text(to)};
    auto store = [&](sqlite::Connection& conn) -> Expected<void, sqlite::Error> {
      auto tx = sqlite::Transaction::begin(conn);
      if (!tx) return unexpected(tx.error());
      if (auto r = conn.execute("INSERT INTO journal(op, path, dest) VALUES ('f', ?1, ?2)", both); !r) return r;
      seq = conn.last_insert_rowid();
      for (const auto& sql : rekey_statements())
        if (auto r = conn.execute(sql, both); !r) return r;
      return tx->commit();
    };
    if (auto r = store_now(store); !r) {
      KLOG_ERROR("ledger: the move of {}/ to {}/: {}", from, to, r.error().message);
      return unexpected(std::move(r).error());
    }
    high_water_ = std::max(high_water_, seq);
  }
  rekey_memory(from, to);
  return seq;
}

void Ledger::carry_folder(const RelPath& from, const RelPath& to) {
  rekey_memory(from, to);
  if (!sql_) return;
  std::vector<Statement> statements;
  for (const auto& sql : rekey_statements(false)) statements.push_back({sql, {text(from), text(to)}});
  keep(statements);
}

void Ledger::folder_moved(Seq seq) {
  sqlite::Value v = seq;
  exec(delete_seq, std::span(&v, 1));
}

void Ledger::drop_folder_move(Seq seq, const RelPath& from, const RelPath& to) {
  rekey_memory(to, from);
  if (!sql_) return;
  std::vector<Statement> statements;
  for (const auto& sql : rekey_statements(false)) statements.push_back({sql, {text(to), text(from)}});
  statements.push_back({delete_seq, {seq}});
  keep(statements);
}

void Ledger::forget(const RelPath& path, const std::set<RelPath>& written) {
  for (const RelPath& p : keys_within(observations, map_key<Observation>, path)) observations.erase(p);
  for (const RelPath& p : keys_within(shown_, map_key<Shown>, path)) shown_.erase(p);
  std::vector<RelPath> kept;
  for (const RelPath& p : keys_within(local_only, set_key, path)) {
    local_touched_.insert(p);
    if (written.contains(p))
      kept.push_back(p);
    else
      local_only.erase(p);
  }
  static const std::string observations_within = subtree("DELETE FROM observations WHERE ");
  static const std::string sent_within = subtree("DELETE FROM sent WHERE ");
  static const std::string markers_within = subtree("DELETE FROM journal WHERE op = 'w' AND (") + ")";
  static const std::string signatures_within = subtree("DELETE FROM signatures WHERE ");
  const sqlite::Value at = text(path);
  std::vector<Statement> statements{
      {observations_within, {at}}, {sent_within, {at}}, {markers_within, {at}}, {signatures_within, {at}}};
  // Paths written again under a removed folder keep their markers; the
  // clearing and the re-marking go together or not at all.
  for (const auto& p : kept) statements.push_back({insert_marker, {text(p)}});
  keep(statements);
}

void Ledger::remap_file(const RelPath& from, const RelPath& to, const Observation& seen) {
  observations.erase(from);
  observations[to] = seen;
  // A move keeps the file's time, on the server and here alike.
  std::optional<Clock::time_point> shown;
  if (auto it = shown_.find(from); it != shown_.end()) {
    if (it->second.version == seen) shown = it->second.at;
    shown_.erase(it);
  }
  if (shown)
    shown_[to] = Shown{seen, *shown};
  else
    shown_.erase(to);
  // The server's file at the destination is the one that was at the source,
  // so an upload of ours to the source, its answer lost or its observation
  // overtaken, is still recognised there; what went up to the file the move
  // replaced is gone with it.
  const sqlite::Value was = text(from), now = text(to);
  keep(std::vector<Statement>{
      {"DELETE FROM sent WHERE path = ?1", {now}},
      {"UPDATE OR REPLACE sent SET path = ?2 WHERE path = ?1", {was, now}},
      {"DELETE FROM signatures WHERE path = ?1", {now}},
      {"UPDATE OR REPLACE signatures SET path = ?2 WHERE path = ?1", {was, now}},
      {"DELETE FROM observations WHERE path = ?1", {was}},
      {upsert_observation, {now, number(seen.size), number(seen.time), nanoseconds(shown)}},
  });
}

bool Ledger::mark_written(const RelPath& path) { return exec(insert_marker, path, Store::new_content); }

void Ledger::keep_written(const RelPath& path) { exec(insert_marker, path); }

bool Ledger::clear_written(const RelPath& path) { return exec(delete_marker, path); }

bool Ledger::note_pending(const Operation& op) {
  auto row = pending_row(op);
  return !row || exec(insert_pending, *row, Store::now);
}

bool Ledger::note_move(const RelPath& from, const RelPath& to, bool carries) {
  if (!sql_) return true;
  auto row = pending_row(model::op::Move{from, to});
  auto store = [&](sqlite::Connection& c) -> Expected<void, sqlite::Error> {
    sqlite::Connection* conn = &c;
    auto tx = sqlite::Transaction::begin(*conn);
    if (!tx) return unexpected(tx.error());
    if (auto r = conn->execute(insert_pending, *row); !r) return r;
    sqlite::Value target = text(to);
    if (auto r = conn->execute(delete_marker, std::span(&target, 1)); !r) return r;
    if (carries) {
      const sqlite::Value params[] = {text(from), text(to)};
      if (auto r = conn->execute("UPDATE journal SET path = ?2 WHERE op = 'w' AND path = ?1", params); !r) return r;
    }
    return tx->commit();
  };
  if (auto r = store_now(store); !r) {
    KLOG_ERROR("ledger: {}", r.error().message);
    return false;
  }
  return true;
}

void Ledger::drop_pending(const Operation& op) {
  if (auto row = pending_row(op)) exec(delete_pending, *row);
}

void Ledger::pending_move_to_removal(const RelPath& from, const RelPath& to) {
  const sqlite::Value params[] = {text(from), text(to)};
  exec("UPDATE journal SET op = 'R', dest = NULL WHERE seq = (SELECT min(seq) FROM journal WHERE op = 'M' AND "
       "path = ?1 AND dest = ?2)",
       params);
}

bool Ledger::is_new_local_file(const RelPath& path) const {
  return !observations.contains(path) && local_only.contains(path);
}

void Ledger::reset() {
  if (sql_) {
    auto conn = sql_->use();
    // What waits to be written belongs to the state being emptied.
    conn.discard();
    auto r = conn->batch(
        "DELETE FROM observations;DELETE FROM journal;DELETE FROM pins;DELETE FROM signatures;DELETE FROM "
        "sent;VACUUM;PRAGMA "
        "wal_checkpoint(TRUNCATE);");
    if (!r) KLOG_ERROR("ledger: {}", r.error().message);
  }
  if (left_unread()) {
    for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
      const std::filesystem::path file(unread_file_.native() + suffix);
      std::error_code ec;
      if (!std::filesystem::remove(file, ec) && ec)
        KLOG_ERROR("ledger: cannot remove {}: {}", file.string(), ec.message());
    }
    unread_file_.clear();
  }
  observations.clear();
  shown_.clear();
  pins.clear();
  local_only.clear();
  unreadable = false;
  created = false;
}

}  // namespace korvel_core::engine::ledger
