#pragma once
// Pieces shared by the download task and its delta fetch; private to the
// engine's sources.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/engine/download.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/path.hpp"
#include "korvel_core/remote/file.hpp"
#include "korvel_core/remote/stream.hpp"

namespace korvel_core::engine::download {

// The part file holds the whole file: its size and the answer's record.
struct Completed {
  std::uint64_t size = 0;
  remote::file::FileInfo info;
};
struct NotPossible {};
using DeltaResult = std::variant<Completed, NotPossible>;

// Why a download failed, and whether the same request may yet succeed: a
// transfer cut off or an answer short of the file is worth another try; a
// refusal, a local failure or a file that changed meanwhile is not.
// `not_found`: the server said it has no such file. `other_length`: a body
// whose length is not its version's, as the download last knew the version.
struct Failure {
  std::string text;
  bool transient = false;
  bool not_found = false;
  bool other_length = false;
};

// What one download writes into: the part file open for reading and writing, the
// progress published to its readers, and the activity record's transfer.
struct Sink {
  int part;
  ProgressSender* progress;
  std::uint64_t transfer;
};

// Writes a whole body into the part file front to back, raising the bytes
// count after every chunk; `cancelled`, when set, is asked before each chunk.
// The first `kept` bytes of the part file come from an earlier try and may
// have been read already: the body must bring the very same bytes there.
// The body must have the length its answer declares.
boost::asio::awaitable<Expected<Completed, Failure>> write_body(Engine& engine, remote::stream::Download download,
                                                                Sink sink, const Reader* cancelled,
                                                                std::uint64_t kept = 0);

// The delta fetch: the server's signature, the local base's copies placed,
// only the missing ranges fetched, the result checked against the server's
// digest. Not possible whenever the delta route fails; an error only when a
// whole body the server sent instead could not be written.
boost::asio::awaitable<Expected<DeltaResult, Failure>> fetch_delta(
    std::shared_ptr<Engine> engine, const path::RelPath& rel, const path::RelPath& server, Sink sink,
    model::Observation seen, std::optional<std::filesystem::path> base);

}  // namespace korvel_core::engine::download
