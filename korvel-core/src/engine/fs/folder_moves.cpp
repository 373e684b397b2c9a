// A folder's move between its journal row and the server's answer: where
// the folder is, and finishing or taking back the move by that.

#include "engine/fs/folder_moves.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <set>

#include "engine/async_names.hpp"
#include "engine/gates/gates.hpp"
#include "engine/state/state.hpp"
#include "korvel_core/engine/view.hpp"
#include "korvel_core/engine/cache.hpp"
#include "korvel_core/engine/engine.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/overloaded.hpp"
#include "korvel_core/remote/remote.hpp"

namespace korvel_core::engine::fs::folder_moves {
namespace {

constexpr std::string_view log_target = "korvel_core::engine::fs";

constexpr std::chrono::seconds first_wait{1};
constexpr std::chrono::seconds longest_wait{30};

runtime::Task<void> sleep_for(std::chrono::steady_clock::duration delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

runtime::Task<Expected<std::vector<remote::file::FileInfo>, remote::error::Error>> list(
    std::shared_ptr<Engine> engine, RelPath dir) {
  auto ls = engine->remote()->ls(dir.as_dir());
  co_return co_await std::move(ls);
}

// `frozen` is held, in the task's frame, until the move is known and
// finished: a save under either name falling due before the cache copy and
// the journal agree would find no copy and be dropped as moved away.
runtime::Task<void> ask_until_known(std::weak_ptr<Engine> weak, ledger::Seq seq, RelPath from, RelPath to,
                                    std::shared_ptr<gates::Frozen> frozen, bool now, bool followed) {
  // Once the move is known, both names thaw and the plans held meanwhile
  // are looked at again at once.
  auto thaw = [&](Engine& engine) {
    frozen.reset();
    engine.scheduler().kick();
  };
  std::chrono::steady_clock::duration wait = now ? std::chrono::seconds(0) : first_wait;
  for (;;) {
    if (wait.count() > 0) co_await sleep_for(wait);
    auto engine = weak.lock();
    if (!engine) co_return;
    const Where where = co_await locate(engine, from, to);
    if (where == Where::moved) {
      KLOG_INFO("{}/ -> {}/: the server has the folder at its new name: the move is done", from, to);
      if (settle(*engine, seq, from, to, followed)) {
        KLOG_INFO("renamed {}/ -> {}/", from, to);
        thaw(*engine);
        co_return;
      }
    } else if (where == Where::stayed) {
      KLOG_WARN("{}/ -> {}/: the server still has the folder at its old name: the move is taken back, with what "
                "was written in it meanwhile",
                from, to);
      // On the blocking pool: the mount waits there for its requests on
      // either name to end, which may need the runtime's workers.
      auto taken = co_await runtime::spawn_blocking(engine->runtime(), [&] {
        return take_back(*engine, seq, from, to, followed ? Copy::followed : Copy::split, true);
      });
      if (taken) {
        thaw(*engine);
        co_return;
      }
    }
    wait = wait.count() == 0 ? std::chrono::steady_clock::duration(first_wait)
                             : std::min<std::chrono::steady_clock::duration>(wait * 2, longest_wait);
  }
}

// The move stored as `seq` is still waiting for its outcome: a reset of
// the state (a sign-out) or an earlier finish of it leaves nothing to do.
bool waiting(const state::State& s, ledger::Seq seq) {
  return std::any_of(s.unsettled_moves.begin(), s.unsettled_moves.end(),
                     [&](const ledger::FolderMove& m) { return m.seq == seq; });
}

void forget_move(state::State& s, ledger::Seq seq) {
  std::erase_if(s.unsettled_moves, [&](const ledger::FolderMove& m) { return m.seq == seq; });
}

// How many of `known` (what the ledger remembers under the folder) a
// listing shows as they were: files by name, size and time (a move keeps
// both), folders by name.
std::size_t ours_in(const std::vector<remote::file::FileInfo>& known,
                    const std::vector<remote::file::FileInfo>& listed) {
  std::map<std::string_view, const remote::file::FileInfo*> by_name;
  for (const auto& e : listed) by_name.emplace(e.name, &e);
  std::size_t n = 0;
  for (const auto& k : known) {
    auto it = by_name.find(k.name);
    if (it == by_name.end() || it->second->is_dir != k.is_dir) continue;
    if (k.is_dir || model::Observation::of(k) == model::Observation::of(*it->second)) ++n;
  }
  return n;
}

}  // namespace

void rekey(state::State& s, const RelPath& from, const RelPath& to) {
  auto move = [&](RelPath& p) {
    if (p.is_within(from)) p = p.rebased(from, to);
  };
  s.journal.pending.rewrite([&](model::Operation& op) {
    std::visit(overloaded{
                   [&](model::op::Move& m) {
                     move(m.from);
                     move(m.to);
                   },
                   [&](auto& o) { move(o.path); },
               },
               op.v);
  });
  std::set<RelPath> written;
  for (RelPath p : s.journal.written) {
    move(p);
    written.insert(std::move(p));
  }
  s.journal.written = std::move(written);
  s.writers_moved(from, to);

  std::set<ledger::Seq> seqs;
  s.journal.plans.each_related(from, [&](ledger::Seq seq) { seqs.insert(seq); });
  for (ledger::Seq seq : seqs) {
    plans::Entry entry = s.journal.plans.at(seq);
    bool changed = false;
    auto take = [&](RelPath& p) {
      if (!p.is_within(from)) return;
      p = p.rebased(from, to);
      changed = true;
    };
    std::visit(overloaded{
                   [&](model::plan::Save& sv) {
                     take(sv.path);
                     if (sv.base) take(*sv.base);
                   },
                   [&](model::plan::Move& m) {
                     take(m.from);
                     take(m.to);
                   },
                   [&](model::plan::Remove& r) { take(r.path); },
               },
               entry.plan.v);
    if (changed) s.journal.plans.put(seq, std::move(entry));
  }
}

bool holds_rows_within(const state::State& s, const RelPath& folder) {
  bool found = false;
  s.journal.plans.each_related(folder, [&](ledger::Seq seq) {
    for (const RelPath* p : s.journal.plans.at(seq).plan.paths()) found = found || p->is_within(folder);
  });
  for (const auto& [t, op] : s.journal.pending)
    for (const RelPath* p : state::op_paths(op)) found = found || p->is_within(folder);
  return found;
}

void publish(Engine& engine, const state::State& s) {
  std::vector<std::pair<RelPath, RelPath>> moves;
  for (const auto& m : s.unsettled_moves) moves.emplace_back(m.from, m.to);
  engine.unsettled_moves(std::move(moves));
}

bool touches_unsettled(const state::State& s, const RelPath& path) {
  for (const auto& m : s.unsettled_moves)
    for (const RelPath* name : {&m.from, &m.to})
      if (path.is_within(*name) || name->is_within(path)) return true;
  return false;
}

bool within_old_name(const state::State& s, const RelPath& path) {
  return std::any_of(s.unsettled_moves.begin(), s.unsettled_moves.end(),
                     [&](const ledger::FolderMove& m) { return path.is_within(m.from); });
}

std::optional<RelPath> old_name_of(const state::State& s, const RelPath& path) {
  for (const auto& m : s.unsettled_moves)
    if (path.is_within(m.to)) return path.rebased(m.to, m.from);
  return std::nullopt;
}

runtime::Task<Where> locate(std::shared_ptr<Engine> engine, RelPath from, RelPath to) {
  auto at_from = co_await list(engine, from);
  if (!at_from && !at_from.error().is<remote::error::NotFound>()) {
    KLOG_WARN("{}/ -> {}/: cannot list the old name: {}", from, to, at_from.error());
    co_return Where::unknown;
  }
  auto at_to = co_await list(engine, to);
  if (!at_to && !at_to.error().is<remote::error::NotFound>()) {
    KLOG_WARN("{}/ -> {}/: cannot list the new name: {}", from, to, at_to.error());
    co_return Where::unknown;
  }
  // Gone from both names, the folder left with the move (another client
  // removed it since): the new name is the one the user was told of.
  if (!at_from) co_return Where::moved;
  if (!at_to) co_return Where::stayed;
  // Both names hold a folder: one of them is another client's. Ours is the
  // one that holds what the ledger knows of the folder, which it keeps
  // under the new name while the move is unsettled.
  const auto known = view::View(engine).remembered(to);
  const std::size_t moved = ours_in(known, *at_to), stayed = ours_in(known, *at_from);
  KLOG_INFO("{}/ -> {}/: both names hold a folder; {} of the {} entries known of it are at the new name, {} at "
            "the old one",
            from, to, moved, known.size(), stayed);
  co_return stayed > moved ? Where::stayed : Where::moved;
}

Expected<void, IoError> settle(Engine& engine, ledger::Seq seq, const RelPath& from, const RelPath& to,
                               bool followed) {
  if (!followed) {
    auto follow = cache::follow_folder_move(engine.local().cache_root(), from, to, true);
    if (!follow) {
      // Both stay, with the row: the next try, or the next start, moves it.
      KLOG_WARN("{}/ -> {}/: the cache copy cannot follow the folder yet, and is kept with the move's row: {}", from,
                to, follow.error());
      return follow;
    }
  }
  auto s = engine.state();
  if (seq != 0 && !waiting(*s, seq)) return {};
  // What was recorded under the old name since the move was stored goes
  // along: the server holds it under the new one now.
  rekey(*s, from, to);
  s->ledger.carry_folder(from, to);
  forget_move(*s, seq);
  publish(engine, *s);
  if (seq != 0) s->ledger.folder_moved(seq);
  s->refresh();
  return {};
}

namespace {

Expected<void, IoError> take_back_here(Engine& engine, ledger::Seq seq, const RelPath& from, const RelPath& to,
                                       Copy copy) {
  {
    auto s = engine.state();
    if (seq != 0 && !waiting(*s, seq)) return {};
  }
  // The copy first, the journal last: until its row goes, a stop here is
  // taken back again at the next start, and each step before finds its
  // work done. Nothing the journal names lies under the old name while the
  // move stands: once the copy had followed the move, a file found there
  // is the server's, fetched by a read that started before the move, and
  // ours takes its place. Else (a start that could not move the copy over
  // a file of the same name) both stay, with the row.
  auto back = copy == Copy::stayed
                  ? Expected<void, IoError>()
                  : cache::follow_folder_move(engine.local().cache_root(), to, from, true, copy == Copy::followed);
  if (!back) {
    KLOG_WARN("{}/ -> {}/: the cache copy cannot go back to the old name yet; it stays under the new one with "
              "the journal and the move's row: {}",
              from, to, back.error());
    return back;
  }
  engine.follow_folder(to, from);
  auto s = engine.state();
  rekey(*s, to, from);
  forget_move(*s, seq);
  publish(engine, *s);
  s->ledger.drop_folder_move(seq, from, to);
  s->refresh();
  return {};
}

}  // namespace

Expected<void, IoError> take_back(Engine& engine, ledger::Seq seq, const RelPath& from, const RelPath& to, Copy copy,
                                  bool shown) {
  if (!shown) return take_back_here(engine, seq, from, to, copy);
  // The mount has shown the folder under `to`: it keeps its own requests
  // off both names while everything goes back, and then follows.
  Expected<void, IoError> taken = unexpected(IoError::with_text(EAGAIN, "the mount did not take the folder back"));
  engine.folder_returned(to, from, [&] {
    taken = take_back_here(engine, seq, from, to, copy);
    return taken.has_value();
  });
  return taken;
}

void settle_later(const std::shared_ptr<Engine>& engine, ledger::Seq seq, RelPath from, RelPath to,
                  std::shared_ptr<gates::Frozen> frozen, bool now, bool followed) {
  runtime::spawn(engine->runtime(),
                 ask_until_known(engine, seq, std::move(from), std::move(to), std::move(frozen), now, followed));
}

}  // namespace korvel_core::engine::fs::folder_moves
