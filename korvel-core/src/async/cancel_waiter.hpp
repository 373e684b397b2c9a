#pragma once
// The cancellation step shared by the toolkit's hand-made waiting queues (the
// asynchronous mutex and the runtime's Notify): a cancellation signal takes
// its waiter out of the queue by key, unless the waiter was already served.
// Include only in the .cpp files that build such a queue: it pulls in Asio.

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

namespace korvel_core::async::cancel_waiter {

// Leaving a queue has no side effect, so every kind of cancellation counts.
inline bool honoured(boost::asio::cancellation_type type) {
  return (type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                  boost::asio::cancellation_type::total)) != boost::asio::cancellation_type::none;
}

// The waiter with `key`, taken out of `waiters` under `mutex`; none when it
// has already been served (or was never queued).
template <typename Queue>
typename Queue::value_type take(std::mutex& mutex, Queue& waiters, std::uint64_t key) {
  std::lock_guard g(mutex);
  auto it = std::find_if(waiters.begin(), waiters.end(), [&](const auto& w) { return w->key == key; });
  if (it == waiters.end()) return nullptr;
  auto gone = std::move(*it);
  waiters.erase(it);
  return gone;
}

}  // namespace korvel_core::async::cancel_waiter
