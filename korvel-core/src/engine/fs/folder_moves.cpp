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

// `frozen` is held, in the task's frame, until the move is known.
runtime::Task<void> ask_until_known(std::weak_ptr<Engine> weak, ledger::Seq seq, RelPath from, RelPath to,
                                    [[maybe_unused]] std::shared_ptr<gates::Frozen> frozen, bool now,
                                    bool followed) {
  std::chrono::steady_clock::duration wait = now ? std::chrono::seconds(0) : first_wait;
  for (;;) {
    if (wait.count() > 0) co_await sleep_for(wait);
    auto engine = weak.lock();
    if (!engine) co_return;
    const Where where = co_await locate(engine, from, to);
    if (where == Where::moved) {
      KLOG_INFO("{}/ -> {}/: the server has the folder at its new name: the move is done", from, to);
      if (settle(*engine, seq, from, to, true)) KLOG_INFO("renamed {}/ -> {}/", from, to);
      co_return;
    }
    if (where == Where::stayed) {
      KLOG_INFO("{}/ -> {}/: the server still has the folder at its old name: the move is taken back", from, to);
      take_back(*engine, seq, from, to, followed);
      co_return;
    }
    wait = wait.count() == 0 ? std::chrono::steady_clock::duration(first_wait)
                             : std::min<std::chrono::steady_clock::duration>(wait * 2, longest_wait);
  }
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

runtime::Task<Where> locate(std::shared_ptr<Engine> engine, RelPath from, RelPath to) {
  auto at_from = co_await list(engine, from);
  if (at_from) co_return Where::stayed;
  if (!at_from.error().is<remote::error::NotFound>()) {
    KLOG_WARN("{}/ -> {}/: cannot list the old name: {}", from, to, at_from.error());
    co_return Where::unknown;
  }
  auto at_to = co_await list(engine, to);
  // Gone from both names, the folder left with the move (another client
  // removed it since): the new name is the one the user was told of.
  if (at_to || at_to.error().is<remote::error::NotFound>()) co_return Where::moved;
  KLOG_WARN("{}/ -> {}/: cannot list the new name: {}", from, to, at_to.error());
  co_return Where::unknown;
}

Expected<void, IoError> settle(Engine& engine, ledger::Seq seq, const RelPath& from, const RelPath& to, bool cut) {
  auto followed = cache::follow_folder_move(engine.local().cache_root(), from, to, cut);
  if (!followed) {
    // The row stays: the next start moves the copy.
    KLOG_ERROR("{}/ -> {}/: the cache copy cannot follow the folder: {}", from, to, followed.error());
    return followed;
  }
  if (seq != 0) engine.state()->ledger.folder_moved(seq);
  return {};
}

void take_back(Engine& engine, ledger::Seq seq, const RelPath& from, const RelPath& to, bool followed) {
  // The journal last: until its row goes, a stop here is taken back again
  // at the next start, and each step before finds its work done.
  if (followed) {
    auto back = cache::follow_folder_move(engine.local().cache_root(), to, from, true);
    if (!back) KLOG_ERROR("{}/ -> {}/: the cache copy stays under the new name: {}", from, to, back.error());
  }
  engine.follow_folder(to, from);
  auto s = engine.state();
  rekey(*s, to, from);
  s->ledger.drop_folder_move(seq, from, to);
  s->refresh();
}

void settle_later(const std::shared_ptr<Engine>& engine, ledger::Seq seq, RelPath from, RelPath to,
                  std::shared_ptr<gates::Frozen> frozen, bool now, bool followed) {
  runtime::spawn(engine->runtime(),
                 ask_until_known(engine, seq, std::move(from), std::move(to), std::move(frozen), now, followed));
}

}  // namespace korvel_core::engine::fs::folder_moves
