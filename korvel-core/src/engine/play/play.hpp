#pragma once
// Outcome: what one replayed plan came to, as the replay reports it and the
// sync state settles it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvel_core/io_error.hpp"
#include "korvel_core/model.hpp"

namespace korvel_core::engine::play {

using model::Observation;
using path::RelPath;
using Signature = std::vector<std::uint8_t>;

namespace outcome {
// A save ended without a conflict: uploaded, or nothing to upload.
struct Saved {
  std::optional<Observation> seen;     // the server's state after the upload
  std::optional<Signature> signature;  // block signature of the uploaded content
  bool changed = false;                // the cached copy changed during the upload
  bool gone = false;                   // no cached copy was left at the path
  // The cached copy's modification time, which the mount showed for the
  // content that went up, when the copy did not change meanwhile.
  std::optional<std::chrono::system_clock::time_point> shown = std::nullopt;
  friend bool operator==(const Saved&, const Saved&) = default;
};
// The server's file had changed; the local content went to a conflict copy.
struct Diverted {
  std::optional<Observation> remote_seen;
  std::optional<Observation> copy_seen;
  RelPath copy;
  std::optional<Signature> signature;  // of the copy's content
  friend bool operator==(const Diverted&, const Diverted&) = default;
};
struct Moved {
  // The version the destination now holds: a move keeps time and size. It
  // may be newer than the one the ledger knew for the source, when an upload
  // of ours settled after that was written.
  Observation seen;
  friend bool operator==(const Moved&, const Moved&) = default;
};
// The move's source was gone or changed on the server.
struct MoveLost {
  std::optional<Observation> seen;  // the source as found on the server
  std::optional<RelPath> rewrite;   // destination to upload afresh
  bool conflict = false;
  // The destination changed on the server since the move was planned: the
  // source is removed too, once its content is on its way under the
  // destination's name (which then meets the server's version as a conflict).
  bool drop_source = false;
  friend bool operator==(const MoveLost&, const MoveLost&) = default;
};
struct Removed {
  // A folder's removal left what it held that was never seen here, and the
  // folder with it.
  bool kept = false;
  friend bool operator==(const Removed&, const Removed&) = default;
};
// The file changed on the server since its removal was planned: the
// server's newer version stays, and is what the path now holds.
struct Spared {
  Observation seen;
  friend bool operator==(const Spared&, const Spared&) = default;
};
// A path of the plan lies in a frozen folder, or a save met a conflict while
// writes of its file still waited in the journal: try again shortly. With
// `writers`, the save met it while its file was being written: tried again
// once the last writer has closed it.
struct Deferred {
  bool writers = false;
  friend bool operator==(const Deferred&, const Deferred&) = default;
};
// The replay failed. A replay that ended abnormally is reported with kind
// other and the text "replay panicked".
struct Failed {
  IoError error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace outcome

// A failure that no retry can mend: a name too long for the cache folder, or
// a request the server refuses for what it is rather than for the moment
// (400, 409, 413, 414, 422).
bool lasting(const IoError& error);

namespace outcome {
}  // namespace outcome

struct Outcome {
  using Variant = std::variant<outcome::Saved, outcome::Diverted, outcome::Moved, outcome::MoveLost,
                               outcome::Removed, outcome::Spared, outcome::Deferred, outcome::Failed>;
  Variant v;

  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  Outcome(T&& x) : v(std::forward<T>(x)) {}

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

}  // namespace korvel_core::engine::play
