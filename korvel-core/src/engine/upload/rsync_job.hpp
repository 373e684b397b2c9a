#pragma once
// A librsync job (signature, delta, signature loading) fed in pieces: input
// goes in as it is read from a file or the network, output comes out through
// a callback as the job produces it, so nothing ever holds a whole file, its
// signature or its delta at once unless the caller chooses to.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "korvel_core/expected.hpp"

struct rs_job;
struct rs_signature;

namespace korvel_core::engine::rsync_job {

// Receives the job's output as it is produced.
using Sink = std::function<void(std::span<const std::uint8_t>)>;

class Job {
 public:
  // Takes ownership of a job made by one of librsync's rs_*_begin calls.
  explicit Job(rs_job* job);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Feeds one piece of input; `eof` marks the last one (which may be empty).
  // Fails with librsync's reason when the input is unusable; after `eof` the
  // job must have finished, else that is an error too.
  Expected<void, std::string> feed(std::span<const std::uint8_t> input, bool eof, const Sink& sink);
  bool done() const { return done_; }

 private:
  rs_job* job_;
  bool done_ = false;
};

// A signature loaded by a loading job, built into its search index.
class LoadedSignature {
 public:
  LoadedSignature() = default;
  ~LoadedSignature();
  LoadedSignature(LoadedSignature&& other) noexcept;
  LoadedSignature& operator=(LoadedSignature&&) = delete;
  LoadedSignature(const LoadedSignature&) = delete;

  // Loads serialised signature bytes (MD4 or BLAKE2, any block length) whole.
  static Expected<LoadedSignature, std::string> load(std::span<const std::uint8_t> bytes);
  rs_signature* get() const { return sig_; }

 private:
  explicit LoadedSignature(rs_signature* sig) : sig_(sig) {}
  rs_signature* sig_ = nullptr;
};

}  // namespace korvel_core::engine::rsync_job
