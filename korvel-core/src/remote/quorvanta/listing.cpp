/*
 * Turns Quorvanta directory listings into FileInfo entries for the mount. read_listing takes a
 * whole body, while ListingFeed takes the body in pieces and is finished once they are all fed;
 * both hand the reader's result to listing_of. listing_of logs the elements the reader skipped and
 * passes the entries through names::children, which drops unusable and repeated names. Entry::info
 * converts one read record, treating every permission the server leaves unstated as granted.
 */
#include "korvel_core/remote/quorvanta/listing.hpp"

#include <chrono>
#include <limits>

#include "korvel_core/log.hpp"
#include "korvel_core/remote/names.hpp"
#include "listing_reader.hpp"

namespace korvel_core::remote::quorvanta {
namespace {

constexpr std::string_view log_target = "korvel_core::remote::quorvanta";

// The epoch plus `ms` milliseconds, when the clock can hold it.
std::optional<std::chrono::system_clock::time_point> time_of(std::int64_t ms) {
  using namespace std::chrono;
  // Zero or a negative value gives no time, so the epoch itself is never shown as a modification
  // time.
  if (ms <= 0) return std::nullopt;
  const auto secs = ms / 1000;
  const auto nanos = (ms % 1000) * 1'000'000;
  using Rep = system_clock::duration::rep;
  constexpr auto per_second = duration_cast<system_clock::duration>(seconds(1)).count();
  // Far beyond the clock's range (centuries ahead) is no usable time at all.
  if (secs > (std::numeric_limits<Rep>::max() - nanos) / per_second) return std::nullopt;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

// The entries of a body read, fit for the mount, with the skipped
// elements logged.
Expected<std::vector<file::FileInfo>, error::Error> listing_of(Expected<listing_reader::Read, error::Error> read,
                                                               std::string_view folder) {
  if (!read) return unexpected(std::move(read).error());
  for (const auto& fault : read->faults)
    KLOG_WARN("listing of {}: skipping {}", error::debug_quote(folder), fault);
  // faults may describe only some of the skipped elements; the rest are counted in one line, so 40
  // skipped with 16 faults logs "24 more".
  if (read->skipped > read->faults.size()) {
    KLOG_WARN("listing of {}: skipping {} more elements that are no readable entry", error::debug_quote(folder),
              read->skipped - read->faults.size());
  }
  return names::children(std::move(read->entries), folder);
}

}  // namespace

file::FileInfo Entry::info() && {
  // Only the exact string "directory" makes a folder; any other type is a file.
  const bool dir = type == "directory";
  auto granted = [](const std::optional<bool>& flag) { return flag.value_or(true); };
  file::FileInfo out;
  out.name = std::move(name);
  out.is_dir = dir;
  // A negative size leaves out.size at its default.
  if (size >= 0) out.size = static_cast<std::uint64_t>(size);
  out.mtime = time_of(time);
  out.can_read = granted(metadata.can_read);
  // With can_create_file false and can_create_directory true the folder is read-only, since the
  // stated file permission decides.
  if (dir) {
    // The first creation permission the server states decides alone.
    out.can_write = metadata.can_create_file        ? *metadata.can_create_file
                    : metadata.can_create_directory ? *metadata.can_create_directory
                                                    : true;
  } else {
    out.can_write = granted(metadata.can_upload);
  }
  out.can_rename = granted(metadata.can_rename);
  out.can_move = granted(metadata.can_move);
  out.can_delete = granted(metadata.can_delete);
  return out;
}

Expected<std::vector<file::FileInfo>, error::Error> read_listing(std::string_view body, std::string_view folder) {
  return listing_of(listing_reader::read(body), folder);
}

ListingFeed::ListingFeed(std::string folder, std::size_t held)
    : folder_(std::move(folder)), feed_(std::make_unique<listing_reader::Feed>(held)) {}

ListingFeed::~ListingFeed() = default;

void ListingFeed::feed(std::string_view piece) { feed_->feed(piece); }

// Call after every piece has been fed.
Expected<std::vector<file::FileInfo>, error::Error> ListingFeed::finish() {
  return listing_of(feed_->finish(), folder_);
}

}  // namespace korvel_core::remote::quorvanta
