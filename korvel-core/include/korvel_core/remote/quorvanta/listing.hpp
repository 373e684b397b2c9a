#pragma once
// The records a folder listing answer is read into, and the reading of that
// answer. A body that is no listing at all (not JSON, not the envelope, a
// status other than "ok", results that are no array) fails as a whole. In a
// listing, an element that is no readable entry is skipped and logged, since
// the text around it is still read exactly, and the entries read are made fit
// for the mount by names::children.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/file.hpp"

namespace korvel_core::remote::quorvanta {

// An entry's permissions; absent means granted.
struct Meta {
  std::optional<bool> can_read;
  std::optional<bool> can_upload;
  std::optional<bool> can_create_file;
  std::optional<bool> can_create_directory;
  std::optional<bool> can_rename;
  std::optional<bool> can_move;
  std::optional<bool> can_delete;
  friend bool operator==(const Meta&, const Meta&) = default;
};

// One element of "results". Its "path" (the server's full path) must be a
// string when given but is not kept: nothing uses it.
struct Entry {
  std::string name;
  std::int64_t size = 0;  // negative: no size
  std::int64_t time = 0;  // milliseconds since the epoch; 0 or negative: no time
  std::string type;       // "directory" marks a folder
  Meta metadata;

  file::FileInfo info() &&;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The listing of `folder` (its server path) in an answer's body, as FileInfo
// records in the server's order. Fails with Api "invalid json response: {}",
// "status: {}" or "invalid results: {}". A caller that cannot read the body
// reports "invalid json response: {}" with its own description of the read
// failure.
//
// The body is read as a stream: each element becomes a FileInfo as it
// passes, and no tree of the whole answer is built, so reading costs little
// beyond the listing itself.
Expected<std::vector<file::FileInfo>, error::Error> read_listing(std::string_view body, std::string_view folder);

namespace listing_reader {
class Feed;
}

// The same reading of an answer handed over in pieces as they arrive, so
// that a listing of tens of megabytes is never held whole: the result and
// the faults are read_listing's, wherever the pieces are cut. An answer of
// up to `held` bytes is gathered and read at its end; a longer one is read
// as it comes, on a thread of its own.
class ListingFeed {
 public:
  static constexpr std::size_t default_held = 256 * 1024;

  explicit ListingFeed(std::string folder, std::size_t held = default_held);
  ~ListingFeed();
  ListingFeed(const ListingFeed&) = delete;
  ListingFeed& operator=(const ListingFeed&) = delete;

  // The next piece; the reader is done with it once this returns.
  void feed(std::string_view piece);
  // The body is complete: its listing. Called once.
  Expected<std::vector<file::FileInfo>, error::Error> finish();

 private:
  std::string folder_;
  std::unique_ptr<listing_reader::Feed> feed_;
};

}  // namespace korvel_core::remote::quorvanta
