#pragma once
// WatchStream: the open change-stream response of a Quorvanta server, decoded
// event by event as its body arrives.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/http.hpp"
#include "korvel_core/remote/quorvanta/watch_message.hpp"

namespace korvel_core::remote::quorvanta {

class WatchDecoder;

class WatchStream {
 public:
  // One event: its id when it carried one, and its change message when its
  // data was one of kind "fs".
  struct Event {
    std::optional<std::string> id;
    std::optional<WatchMessage> message;
  };

  explicit WatchStream(std::unique_ptr<http::Exchange> response);
  WatchStream(WatchStream&&) noexcept;
  WatchStream& operator=(WatchStream&&) noexcept;
  // Closes the response.
  ~WatchStream();

  // The next event; none at the end of the stream. A decoding fault is Api,
  // a failed read Http; the stream is finished after either.
  boost::asio::awaitable<Expected<std::optional<Event>, error::Error>> next();

 private:
  std::unique_ptr<http::Exchange> response_;
  std::unique_ptr<WatchDecoder> decoder_;
  http::Bytes chunk_;
  std::size_t pos_ = 0;
};

}  // namespace korvel_core::remote::quorvanta
