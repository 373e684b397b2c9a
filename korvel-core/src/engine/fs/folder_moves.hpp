#pragma once
// A folder's move, stored in the journal before the server is asked, and
// finished or taken back once it is known whether the server made it. A
// stop or a late answer in between must never split the folder between its
// two names: whoever does not know asks the server where the folder is.

#include <memory>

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

enum class Where {
  moved,    // at the new name, none at the old one: the move is done
  stayed,   // still at the old name: the move was not made
  unknown,  // the server did not say
};

// Where the server has the folder, by a listing of each name.
async::runtime::Task<Where> locate(std::shared_ptr<Engine> engine, RelPath from, RelPath to);

// The server made the move stored as `seq`: the folder's cache copy follows
// (`cut`: as at a start, leaving a target that holds files alone) and the
// row goes. A copy that cannot follow keeps the row, for the next start.
Expected<void, IoError> settle(Engine& engine, ledger::Seq seq, const RelPath& from, const RelPath& to, bool cut);

// The server did not make the move stored as `seq`: the cache copy (when
// it had `followed` the move), what the mount keeps beside the engine and
// then the journal go back to `from`.
void take_back(Engine& engine, ledger::Seq seq, const RelPath& from, const RelPath& to, bool followed);

// Asks the server where the folder is until it says, 1 s after the first
// try (at once with `now`) and up to 30 s apart, then settles or takes the
// move back (`followed`: the cache copy has followed the move already).
// Both names stay frozen meanwhile. Ends with the engine.
void settle_later(const std::shared_ptr<Engine>& engine, ledger::Seq seq, RelPath from, RelPath to,
                  std::shared_ptr<gates::Frozen> frozen, bool now, bool followed);

}  // namespace korvel_core::engine::fs::folder_moves
