#pragma once
// A folder's move, stored in the journal before the server is asked, and
// finished or taken back once it is known whether the server made it. A
// stop or a late answer in between must never split the folder between its
// two names: whoever does not know asks the server where the folder is.

#include <memory>
#include <optional>

#include "engine/ledger/ledger.hpp"
#include "korvel_core/async/runtime.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_core/path.hpp"

namespace korvel_core::engine {
class Engine;
namespace gates {
class Frozen;
}
namespace state {
class State;
}
}  // namespace korvel_core::engine

namespace korvel_core::engine::fs::folder_moves {

using path::RelPath;

// Moves everything the sync state holds in memory at and under `from` (the
// pending operations, the written and open-for-write paths, the queued
// plans) to `to`. The ledger's part goes with `Ledger::record_folder_move`
// and `Ledger::drop_folder_move`; the caller refreshes the state after both.
void rekey(state::State& s, const RelPath& from, const RelPath& to);

// True when the journal holds a plan or pending operation at or under
// `folder`: a move onto it could not be taken back exactly, since the take-
// back would carry those along to the old name.
bool holds_rows_within(const state::State& s, const RelPath& folder);

// Hands the engine its copy of the state's unsettled moves, after each
// change of them (with the state's lock held).
void publish(Engine& engine, const state::State& s);

// True when `path` is at, under or above a name of a folder move whose
// outcome is not known yet: a rename there waits for none and is refused,
// since a take-back later would act on what it moved.
bool touches_unsettled(const state::State& s, const RelPath& path);
// True when `path` is at or under the old name of such a move: nothing may
// be made there while the move may still be taken back to it.
bool within_old_name(const state::State& s, const RelPath& path);
// The name the server may still hold `path` under: at or under the new
// name of a move not known to be done, the same place under the old name.
std::optional<RelPath> old_name_of(const state::State& s, const RelPath& path);

enum class Where {
  moved,    // our files are at the new name: the move is done
  stayed,   // our files are still at the old name: the move was not made
  unknown,  // the server did not say
};

// Where the server has the folder, by a listing of each name. A folder at
// the old name alone is not taken for ours: another client may have made
// one there since the move. Where both names exist, the files the ledger
// knows under the folder decide.
async::runtime::Task<Where> locate(std::shared_ptr<Engine> engine, RelPath from, RelPath to);

// The server made the move stored as `seq`: the folder's cache copy
// follows, unless it `followed` already, what was recorded under the old
// name since goes along, and the row goes. A copy that cannot follow is
// kept where it is with the row (said at WARN); the error then.
Expected<void, IoError> settle(Engine& engine, ledger::Seq seq, const RelPath& from, const RelPath& to,
                               bool followed);

// Where the folder's cache copy stands while its move is stored.
enum class Copy {
  stayed,    // under the old name: the move failed before it followed
  followed,  // under the new name, with everything written there since
  split,     // a start could not move all of it over files of the same names
};

// The server did not make the move stored as `seq`: the cache copy, with
// everything written in it meanwhile, what the mount keeps beside the
// engine and then the journal go back to `from`. `shown`: the mount has
// shown the folder under `to`, and is told to show it under `from` again.
// A copy that cannot go back keeps the journal, the copy and the row at
// `to` (said at WARN); the error then.
Expected<void, IoError> take_back(Engine& engine, ledger::Seq seq, const RelPath& from, const RelPath& to, Copy copy,
                                  bool shown);

// Asks the server where the folder is until it says, 1 s after the first
// try (at once with `now`) and up to 30 s apart, then settles or takes the
// move back, and keeps trying while that fails. The mount shows the folder
// under `to`; `followed`: its cache copy is there too. Both names stay
// frozen meanwhile. Ends with the engine.
void settle_later(const std::shared_ptr<Engine>& engine, ledger::Seq seq, RelPath from, RelPath to,
                  std::shared_ptr<gates::Frozen> frozen, bool now, bool followed);

}  // namespace korvel_core::engine::fs::folder_moves
