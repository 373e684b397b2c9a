/*
 * Turns bytes read from source_ into watch events. next feeds the current chunk to decoder_ byte
 * by byte and returns at the first frame or error. When the chunk runs out it reads another, and
 * an empty piece marks the end of the stream.
 */
#include "korvel_core/remote/quorvanta/watch_stream.hpp"

namespace korvel_core::remote::quorvanta {

boost::asio::awaitable<Expected<std::optional<WatchEvent>, error::Error>> WatchStream::next() {
  using Result = Expected<std::optional<WatchEvent>, error::Error>;
  for (;;) {
    while (pos_ < chunk_.size()) {
      // pos_ advances before any return, so the next call resumes at the following byte.
      auto step = decoder_.push(chunk_[pos_++]);
      if (auto* text = std::get_if<std::string>(&step))
        co_return Result(unexpected(error::Error::api(*text)));
      if (auto* frame = std::get_if<WatchFrame>(&step)) {
        auto message = read_watch_message(frame->data);
        // A message of another kind is dropped, but the event is still returned so that its id is
        // kept.
        if (message && message->kind != "fs") message.reset();
        co_return Result(std::optional<WatchEvent>(WatchEvent{std::move(frame->id), std::move(message)}));
      }
    }
    // Once ended, every later call returns an empty optional without reading.
    if (ended_) co_return Result(std::optional<WatchEvent>());
    auto piece = co_await source_->read();
    if (!piece) co_return Result(unexpected(error::Error(error::Http{std::move(piece).error()})));
    if (!*piece) {
      ended_ = true;
      co_return Result(std::optional<WatchEvent>());
    }
    chunk_ = std::move(**piece);
    pos_ = 0;
  }
}

}  // namespace korvel_core::remote::quorvanta
