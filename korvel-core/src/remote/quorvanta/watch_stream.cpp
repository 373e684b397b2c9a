#include "korvel_core/remote/quorvanta/watch_stream.hpp"

#include "korvel_core/remote/quorvanta/watch_decoder.hpp"

namespace korvel_core::remote::quorvanta {

WatchStream::WatchStream(std::unique_ptr<http::Exchange> response)
    : response_(std::move(response)), decoder_(std::make_unique<WatchDecoder>()) {}
WatchStream::WatchStream(WatchStream&&) noexcept = default;
WatchStream& WatchStream::operator=(WatchStream&&) noexcept = default;
WatchStream::~WatchStream() = default;

boost::asio::awaitable<Expected<std::optional<WatchStream::Event>, error::Error>> WatchStream::next() {
  using error::Error;
  for (;;) {
    while (pos_ < chunk_.size()) {
      auto step = decoder_->push(chunk_[pos_++]);
      if (auto* fault = std::get_if<std::string>(&step)) co_return unexpected(Error::api(*fault));
      if (auto* frame = std::get_if<WatchFrame>(&step)) {
        Event event;
        event.id = std::move(frame->id);
        auto message = read_watch_message(frame->data);
        if (message && message->kind == "fs") event.message = std::move(message);
        co_return std::optional<Event>(std::move(event));
      }
    }
    if (!response_) co_return std::optional<Event>();
    auto piece = co_await response_->read();
    if (!piece) {
      response_.reset();
      co_return unexpected(Error(error::Http{error::HttpError{piece.error().text, piece.error().cause}}));
    }
    if (!*piece) {
      // An event the body ended in the middle of is dropped.
      response_.reset();
      co_return std::optional<Event>();
    }
    chunk_ = std::move(**piece);
    pos_ = 0;
  }
}

}  // namespace korvel_core::remote::quorvanta
