// The SFTP backend's record, its cached connection, the probe and sign-out.

#include "korvel_core/remote/sftp.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "korvel_core/async/mutex.hpp"
#include "korvel_core/remote/sftp/client.hpp"
#include "korvel_core/remote/sftp/user_files.hpp"

namespace korvel_core::remote::sftp {
namespace {
using error::Error;
}  // namespace

// The cached connection, behind a lock that is held while a connection is
// being made, so that callers arriving meanwhile share its outcome.
struct Sftp::State {
  async::mutex::AsyncMutex lock;
  std::shared_ptr<Client> client;
};

Sftp::Sftp(Address address, std::optional<std::filesystem::path> ssh_dir, bool insecure, Clocks clocks)
    : address_(std::move(address)),
      ssh_dir_(std::move(ssh_dir)),
      insecure_(insecure),
      clocks_(clocks),
      state_(std::make_shared<State>()) {}

Expected<Sftp, Error> Sftp::make(std::string_view text, bool insecure) {
  auto address = parse_address(text);
  if (!address) return unexpected(std::move(address).error());
  return Sftp(std::move(*address), ssh_dir_of_process_user(), insecure);
}

Result<std::shared_ptr<Client>> Sftp::session() const {
  auto state = state_;
  auto locking = state->lock.async_lock(boost::asio::use_awaitable);
  auto guard = co_await std::move(locking);
  if (state->client && !state->client->closed()) co_return state->client;
  Target target{address_.host, address_.port, address_.user, ssh_dir_, insecure_};
  auto connecting = Client::connect(std::move(target), clocks_);
  auto made = co_await std::move(connecting);
  if (!made) co_return unexpected(std::move(made).error());
  // A closed connection stays cached until a new one replaces it.
  state->client = *made;
  co_return std::move(*made);
}

Result<std::string> Sftp::probe() const {
  auto session = co_await this->session();
  if (!session) co_return unexpected(std::move(session).error());
  co_return std::string("sftp");
}

Result<void> Sftp::logout() const {
  std::shared_ptr<Client> client;
  {
    // Waits for a connection being made, then takes it; the network steps
    // run without the lock.
    auto state = state_;
    auto locking = state->lock.async_lock(boost::asio::use_awaitable);
    auto guard = co_await std::move(locking);
    client = std::move(state->client);
  }
  if (!client) co_return Outcome<void>();
  // Closes the SFTP channel and says goodbye to the server, on the
  // connection's own thread; operations still holding the session fail on
  // their own.
  co_return client->connection().disconnect();
}

}  // namespace korvel_core::remote::sftp
