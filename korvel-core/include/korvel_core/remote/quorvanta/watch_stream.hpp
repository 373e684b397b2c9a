#pragma once
// WatchStream: the change stream's body turned into events, one per call.
// It reads the body through a ChunkSource, so the HTTP response and a test's
// list of chunks are the same to it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/quorvanta/watch_decoder.hpp"
#include "korvel_core/remote/quorvanta/watch_message.hpp"

namespace korvel_core::remote::quorvanta {

// Where the body comes from: the open HTTP response of the change stream.
// Dropping the source closes it.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next piece of the body as it arrived (possibly empty), none at the
  // end of the body, or the transport's failure.
  virtual boost::asio::awaitable<Expected<std::optional<std::vector<std::uint8_t>>, error::HttpError>>
  read() = 0;
};

// One event: its id, and its change message when the data is one of kind "fs".
struct WatchEvent {
  std::optional<std::string> id;
  std::optional<WatchMessage> message;

  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

class WatchStream {
 public:
  explicit WatchStream(std::unique_ptr<ChunkSource> source) : source_(std::move(source)) {}

  // The next event; none at the end of the body (an event not completed by
  // then is dropped); Api for a refused event, Http for a failed read. Bytes
  // of the current piece after the event stay for the next call. One caller
  // at a time.
  boost::asio::awaitable<Expected<std::optional<WatchEvent>, error::Error>> next();

 private:
  std::unique_ptr<ChunkSource> source_;
  WatchDecoder decoder_;
  std::vector<std::uint8_t> chunk_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace korvel_core::remote::quorvanta
