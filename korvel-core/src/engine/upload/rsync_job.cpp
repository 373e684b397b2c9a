// Driving librsync jobs piece by piece.

#include "engine/upload/rsync_job.hpp"

#include <librsync.h>

#include <array>
#include <string_view>

#include "korvel_core/log.hpp"

namespace korvel_core::engine::rsync_job {

namespace {

constexpr std::string_view log_target = "korvel_core::engine::rsync_job";

// librsync writes its complaints about bad input to standard error by
// default; they belong in the log, where a server's bad signature is a debug
// matter, not noise on the terminal.
void trace(rs_loglevel, const char* message) { KLOG_DEBUG("librsync: {}", message); }

rs_job* traced(rs_job* job) {
  static const bool once = [] {
    rs_trace_to(trace);
    return true;
  }();
  (void)once;
  return job;
}

}  // namespace

Job::Job(rs_job* job) : job_(traced(job)) {}

Job::~Job() {
  if (job_) rs_job_free(job_);
}

Expected<void, std::string> Job::feed(std::span<const std::uint8_t> input, bool eof, const Sink& sink) {
  if (!job_) return unexpected(std::string("no job"));
  if (done_) {
    if (input.empty()) return {};
    return unexpected(std::string("input after the end of the job"));
  }
  std::array<char, 64 * 1024> out;
  rs_buffers_t buf{};
  // librsync never writes through next_in; the cast only meets its C interface.
  buf.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(input.data()));
  buf.avail_in = input.size();
  buf.eof_in = eof ? 1 : 0;
  for (;;) {
    buf.next_out = out.data();
    buf.avail_out = out.size();
    const std::size_t before = buf.avail_in;
    rs_result r = rs_job_iter(job_, &buf);
    const std::size_t produced = out.size() - buf.avail_out;
    if (produced > 0 && sink) sink(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), produced));
    if (r == RS_DONE) {
      done_ = true;
      return {};
    }
    if (r != RS_BLOCKED) return unexpected(std::string(rs_strerror(r)));
    // Blocked without taking input or giving output: it waits for more input.
    if (produced == 0 && buf.avail_in == before && buf.avail_in == 0) {
      if (eof) return unexpected(std::string("the job did not finish at the end of its input"));
      return {};
    }
  }
}

LoadedSignature::~LoadedSignature() {
  if (sig_) rs_free_sumset(sig_);
}

LoadedSignature::LoadedSignature(LoadedSignature&& other) noexcept : sig_(std::exchange(other.sig_, nullptr)) {}

Expected<LoadedSignature, std::string> LoadedSignature::load(std::span<const std::uint8_t> bytes) {
  rs_signature* sig = nullptr;
  Job job(rs_loadsig_begin(&sig));
  auto fed = job.feed(bytes, true, {});
  LoadedSignature loaded(sig);
  if (!fed) return unexpected(std::move(fed.error()));
  if (!sig) return unexpected(std::string("no signature"));
  if (rs_result r = rs_build_hash_table(sig); r != RS_DONE) return unexpected(std::string(rs_strerror(r)));
  return loaded;
}

}  // namespace korvel_core::engine::rsync_job
