#pragma once
// Runs one coroutine to completion on a private io_context, for tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace korvel_test {

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  auto result = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return result.get();
}

}  // namespace korvel_test
