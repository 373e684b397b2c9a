/*
 * Runs SFTP requests over a Connection, with a shared State as the connection's Receiver.
 * Client::connect starts the connection and waits for its setup to end. It then runs begin, which
 * sends INIT, waits for the server's VERSION, notes the offered extensions and, if the server
 * offers them, asks for its limits. Each request is registered in State::pending by id, with a
 * one-shot sender, before its packet goes out. State::packet routes each answer back by that id,
 * and State::closed fails every call still waiting. The typed methods turn the raw reply into a
 * value or an error through expect and expect_ok.
 */
#include "korvel_core/remote/sftp/client.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace korvel_core::remote::sftp {
namespace {

using error::Error;

// Sent in INIT; begin refuses a server whose VERSION is lower but accepts a higher one and keeps
// speaking this one.
constexpr std::uint32_t protocol_version = 3;
// Bytes per READ and WRITE when the server states no limits: what every
// SFTP server accepts. Servers that state theirs get requests of up to the
// largest size they allow (at most 256 KiB), which saves requests and answers
// on large transfers.
constexpr std::uint32_t default_transfer_size = 32 * 1024;
constexpr std::uint64_t largest_transfer_size = 256 * 1024;

// A limit of 0 means the server set none, so the default is used; otherwise the result is
// min(limit, 256 KiB). For example, a max_read of 1048576 gives 262144, and one of 65536 gives
// 65536.
std::uint32_t transfer_size(std::uint64_t limit) {
  if (limit == 0) return default_transfer_size;
  return static_cast<std::uint32_t>(std::min(limit, largest_transfer_size));
}

// Extension names matched against the VERSION answer's list; begin counts one as offered only when
// its data is exactly "1".
constexpr std::string_view posix_rename_name = "posix-rename@openssh.com";
constexpr std::string_view fsync_name = "fsync@openssh.com";
constexpr std::string_view limits_name = "limits@openssh.com";

Error unexpected_answer(std::string_view wanted) {
  return Error::from_sftp(fmt::format("unexpected answer from the server (wanted {})", wanted));
}

// Keeps the server's status code and message so callers can tell failure kinds apart.
Error status_error(const packets::Status& s) { return Error::from_sftp_status(static_cast<int>(s.code), s.message); }

// The answer as T, a failure status as its error, anything else as an
// unexpected answer.
template <typename T>
Outcome<T> expect(Outcome<packets::Reply> reply, std::string_view wanted) {
  if (!reply) return unexpected(std::move(reply).error());
  if (auto* t = std::get_if<T>(&*reply)) return std::move(*t);
  // An OK status where T was wanted is not a success here: it falls through to the
  // unexpected-answer error.
  if (auto* s = std::get_if<packets::Status>(&*reply); s && s->code != packets::status::ok)
    return unexpected(status_error(*s));
  return unexpected(unexpected_answer(wanted));
}

template <typename T>
using Answer = async::oneshot::Receiver<Outcome<T>>;
template <typename T>
using Asker = async::oneshot::Sender<Outcome<T>>;

// What a one-shot that was let go of unanswered stands for: the session
// that was to answer it is gone.
Error unanswered() { return Error::from_sftp("the session ended before its answer"); }

// An empty result from the one-shot means its sender was destroyed without sending, which is
// reported as the session ending.
template <typename T>
Task<Outcome<T>> answer_of(Answer<T>& answer) {
  auto got = co_await answer.wait();
  if (!got) co_return unexpected(unanswered());
  co_return std::move(*got);
}

}  // namespace

Task<Outcome<packets::Reply>> Call::get() { return answer_of(answer_); }

// Blocks the calling thread until the call is answered or its sender is destroyed.
Outcome<packets::Reply> Call::wait() {
  auto got = answer_.wait_blocking();
  if (!got) return unexpected(unanswered());
  return std::move(*got);
}

// Shared by the Client and the Connection: the connection feeds it packets and its end, and the
// client registers requests in it.
struct Client::State final : Receiver {
  State() {
    auto [asker, answer] = async::oneshot::channel<Outcome<packets::Version>>();
    version.emplace(std::move(asker));
    version_answer.emplace(std::move(answer));
  }

  // Guards pending, ended and version, which both the client's callers and the connection's calls
  // to packet and closed touch.
  std::mutex m;
  // Outstanding requests by id; an entry is removed when its answer arrives or the session ends,
  // so each sender is used once.
  std::unordered_map<std::uint32_t, Asker<packets::Reply>> pending;
  // The first reason the session ended; once it is set, add fails new calls at once instead of
  // registering them.
  std::optional<Error> ended;
  bool version_seen = false;
  // The version answer goes to the first packet or the end of the
  // connection, whichever comes first; `begin` takes the receiving end.
  std::optional<Asker<packets::Version>> version;
  std::optional<Answer<packets::Version>> version_answer;
  // Only uniqueness of ids matters, so relaxed ordering is enough; the counter wraps after 2^32
  // requests.
  std::atomic<std::uint32_t> ids{0};

  // Registers a request; on an ended session its answer is the failure.
  Call add(std::uint32_t id) {
    // The channel is made before the lock is taken, and a failure is sent after it is released, so
    // no send runs under the lock.
    auto [asker, answer] = async::oneshot::channel<Outcome<packets::Reply>>();
    std::unique_lock lock(m);
    if (ended) {
      auto why = *ended;
      lock.unlock();
      std::move(asker).send(unexpected(std::move(why)));
      return Call(std::move(answer));
    }
    pending.emplace(id, std::move(asker));
    return Call(std::move(answer));
  }

  // Swapping the sender out under the lock makes only the first caller, the first packet or the
  // close, deliver the version; later calls find nothing to send.
  void tell_version(Outcome<packets::Version> answer) {
    std::optional<Asker<packets::Version>> asker;
    {
      std::lock_guard lock(m);
      asker.swap(version);
    }
    if (asker) std::move(*asker).send(std::move(answer));
  }

  std::optional<Error> packet(std::span<const std::uint8_t> packet) override {
    // The first packet of a session must be the server's VERSION, which has no request id and so
    // is parsed apart from the rest.
    if (!version_seen) {
      version_seen = true;
      auto v = packets::parse_version(packet);
      if (!v) {
        auto why = Error::from_sftp(fmt::format("bad version answer: {}", v.error()));
        tell_version(unexpected(why));
        // Returning an error ends the connection as well as failing the waiting begin.
        return why;
      }
      tell_version(std::move(*v));
      return std::nullopt;
    }
    const auto id = packets::answer_id(packet);
    // An answer too short to hold an id cannot be matched to any call, so the whole session fails.
    if (!id) return Error::from_sftp("truncated answer from the server");
    std::optional<Asker<packets::Reply>> call;
    {
      std::lock_guard lock(m);
      auto it = pending.find(*id);
      // An id that is not pending, whether never sent or already answered, is treated as a
      // protocol failure that ends the session.
      if (it == pending.end()) return Error::from_sftp(fmt::format("answer to an unknown request {}", *id));
      call.emplace(std::move(it->second));
      pending.erase(it);
    }
    // Parsing happens after the lock is released; a malformed body fails only this call, and the
    // session goes on.
    auto answer = packets::parse_answer(packet);
    if (!answer) {
      std::move(*call).send(unexpected(Error::from_sftp(fmt::format("bad answer from the server: {}", answer.error()))));
    } else {
      std::move(*call).send(std::move(answer->reply));
    }
    return std::nullopt;
  }

  void closed(const Error& why) override {
    std::unordered_map<std::uint32_t, Asker<packets::Reply>> failing;
    {
      std::lock_guard lock(m);
      // Keeps the earliest reason if closed is called more than once.
      if (!ended) ended = why;
      // Pending calls are swapped out under the lock and failed after it is released, as are any
      // added later, through the ended check in add.
      failing.swap(pending);
    }
    tell_version(unexpected(why));
    for (auto& [id, call] : failing) std::move(call).send(unexpected(why));
  }
};

Client::Client(std::shared_ptr<State> state, std::shared_ptr<Connection> connection)
    : state_(std::move(state)), connection_(std::move(connection)) {}

Client::~Client() = default;

// The order matters: the connection's setup must finish before begin can send INIT and wait for
// the VERSION.
Task<Outcome<std::shared_ptr<Client>>> Client::connect(Target target, Clocks clocks) {
  auto state = std::make_shared<State>();
  auto [asker, answer] = async::oneshot::channel<Outcome<void>>();
  // The connection tells its setup's end exactly once.
  auto ready = std::make_shared<Asker<void>>(std::move(asker));
  auto connection = Connection::start(std::move(target), clocks, state,
                                      [ready](Outcome<void> r) { std::move(*ready).send(std::move(r)); });
  // A setup failure, such as an unreached host or a rejected host key, ends connect before any
  // Client exists.
  auto up = co_await answer_of(answer);
  if (!up) co_return unexpected(std::move(up).error());
  auto client = std::make_shared<Client>(state, std::move(connection));
  auto started = co_await client->begin();
  if (!started) co_return unexpected(std::move(started).error());
  co_return client;
}

// Moves version_answer out and resets it, so begin can run only once per State, as connect does.
Task<Outcome<void>> Client::begin() {
  connection_->send(packets::init(protocol_version));
  Answer<packets::Version> told = std::move(*state_->version_answer);
  state_->version_answer.reset();
  auto version = co_await answer_of(told);
  if (!version) co_return unexpected(std::move(version).error());
  if (version->version < protocol_version)
    co_return unexpected(Error::from_sftp(fmt::format("the server speaks SFTP version {}", version->version)));
  extensions_.all = version->extensions;
  bool limits = false;
  for (const auto& e : version->extensions) {
    if (e.name == posix_rename_name && e.data == "1") extensions_.posix_rename = true;
    if (e.name == fsync_name && e.data == "1") extensions_.fsync = true;
    if (e.name == limits_name && e.data == "1") limits = true;
  }
  // The limits answer holds four u64 values in order: packet, read, write and open handles. If any
  // one is missing, the whole answer counts as unexpected.
  if (limits) {
    auto call = start([](std::uint32_t id) { return packets::extended(id, limits_name, {}); });
    auto reply = expect<packets::ExtendedReply>(co_await call.get(), "the limits");
    if (!reply) co_return unexpected(std::move(reply).error());
    packets::Cursor c(reply->data);
    const auto packet = c.u64(), read = c.u64(), write = c.u64(), handles = c.u64();
    if (!packet || !read || !write || !handles) co_return unexpected(unexpected_answer("the limits"));
    extensions_.limits = Extensions::Limits{*packet, *read, *write, *handles};
  }
  co_return Outcome<void>();
}

bool Client::closed() const { return connection_->closed(); }

// With no limits reply the read size is 32768; with a stated max_read of 0 it is also 32768.
std::uint32_t Client::read_size() const {
  return extensions_.limits ? transfer_size(extensions_.limits->max_read) : default_transfer_size;
}

std::uint32_t Client::write_size() const {
  return extensions_.limits ? transfer_size(extensions_.limits->max_write) : default_transfer_size;
}

std::uint32_t Client::next_id() { return state_->ids.fetch_add(1, std::memory_order_relaxed); }

// The call is registered before the packet is sent, so an answer cannot arrive before its pending
// entry exists. If the session has already ended, the call is already failed and nothing is sent.
Call Client::send(std::uint32_t id, packets::Bytes packet) {
  auto call = state_->add(id);
  if (!call.ready()) connection_->send(std::move(packet));
  return call;
}

// Only an OK status is a success; other statuses become their error, and any other reply kind is
// unexpected.
Outcome<void> Client::expect_ok(Outcome<packets::Reply> reply) {
  if (!reply) return unexpected(std::move(reply).error());
  if (auto* s = std::get_if<packets::Status>(&*reply)) {
    if (s->code == packets::status::ok) return {};
    return unexpected(status_error(*s));
  }
  return unexpected(unexpected_answer("a status"));
}

Outcome<packets::Attrs> Client::expect_attrs(Outcome<packets::Reply> reply) {
  auto attrs = expect<packets::AttrsReply>(std::move(reply), "attributes");
  if (!attrs) return unexpected(std::move(attrs).error());
  return std::move(attrs->attrs);
}

Call Client::start_stat(std::string_view path) {
  return start([&](std::uint32_t id) { return packets::path_request(packets::Type::Stat, id, path); });
}

Task<Outcome<packets::Attrs>> Client::stat(std::string_view path) {
  auto call = start_stat(path);
  co_return expect_attrs(co_await call.get());
}

Task<Outcome<packets::Attrs>> Client::lstat(std::string_view path) {
  auto call = start([&](std::uint32_t id) { return packets::path_request(packets::Type::Lstat, id, path); });
  auto reply = expect<packets::AttrsReply>(co_await call.get(), "attributes");
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return std::move(reply->attrs);
}

Task<Outcome<packets::Attrs>> Client::fstat(std::string_view handle) {
  auto call = start([&](std::uint32_t id) { return packets::handle_request(packets::Type::Fstat, id, handle); });
  auto reply = expect<packets::AttrsReply>(co_await call.get(), "attributes");
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return std::move(reply->attrs);
}

Task<Outcome<std::string>> Client::open(std::string_view path, std::uint32_t pflags, const packets::Attrs& attrs) {
  auto call = start([&](std::uint32_t id) { return packets::open(id, path, pflags, attrs); });
  auto reply = expect<packets::Handle>(co_await call.get(), "a handle");
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return std::move(reply->handle);
}

Task<Outcome<std::string>> Client::opendir(std::string_view path) {
  auto call = start([&](std::uint32_t id) { return packets::path_request(packets::Type::Opendir, id, path); });
  auto reply = expect<packets::Handle>(co_await call.get(), "a handle");
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return std::move(reply->handle);
}

// An EOF status gives an empty optional, which marks the end of the listing; a batch can still be
// an empty vector.
Task<Outcome<std::optional<std::vector<packets::Entry>>>> Client::readdir(std::string_view handle) {
  auto call = start([&](std::uint32_t id) { return packets::handle_request(packets::Type::Readdir, id, handle); });
  auto reply = co_await call.get();
  if (reply)
    if (auto* s = std::get_if<packets::Status>(&*reply); s && s->code == packets::status::eof)
      co_return std::optional<std::vector<packets::Entry>>();
  auto name = expect<packets::Name>(std::move(reply), "names");
  if (!name) co_return unexpected(std::move(name).error());
  co_return std::optional<std::vector<packets::Entry>>(std::move(name->entries));
}

// Reads batches until EOF. The handle is closed on success and on failure without waiting for the
// close's answer, so a failed close is not reported.
Task<Outcome<std::vector<packets::Entry>>> Client::read_dir(std::string_view path) {
  auto handle = co_await opendir(path);
  if (!handle) co_return unexpected(std::move(handle).error());
  std::vector<packets::Entry> all;
  for (;;) {
    auto batch = co_await readdir(*handle);
    if (!batch) {
      close_later(*handle);
      co_return unexpected(std::move(batch).error());
    }
    if (!*batch) break;
    for (auto& e : **batch) all.push_back(std::move(e));
  }
  close_later(*handle);
  co_return all;
}

Call Client::start_close(std::string_view handle) {
  return start([&](std::uint32_t id) { return packets::close(id, handle); });
}

Task<Outcome<void>> Client::close(std::string_view handle) {
  auto call = start_close(handle);
  co_return expect_ok(co_await call.get());
}

// Sends CLOSE and drops the Call, so the answer is never waited for.
void Client::close_later(std::string_view handle) { start_close(handle); }

// An EOF status gives empty bytes, which is how callers see the end of the file. A shorter answer
// than length is passed on, but a longer one is an error.
Task<Outcome<packets::Bytes>> Client::read(std::string_view handle, std::uint64_t offset, std::uint32_t length) {
  auto call = start([&](std::uint32_t id) { return packets::read(id, handle, offset, length); });
  auto reply = co_await call.get();
  if (reply)
    if (auto* s = std::get_if<packets::Status>(&*reply); s && s->code == packets::status::eof) co_return packets::Bytes();
  auto data = expect<packets::Data>(std::move(reply), "data");
  if (!data) co_return unexpected(std::move(data).error());
  if (data->data.size() > length) co_return unexpected(Error::from_sftp("the server sent more data than asked for"));
  co_return std::move(data->data);
}

Task<Outcome<void>> Client::write(std::string_view handle, std::uint64_t offset, std::span<const std::uint8_t> data) {
  auto call = start([&](std::uint32_t id) { return packets::write(id, handle, offset, data); });
  co_return expect_ok(co_await call.get());
}

Task<Outcome<void>> Client::mkdir(std::string_view path, const packets::Attrs& attrs) {
  auto call = start([&](std::uint32_t id) { return packets::mkdir(id, path, attrs); });
  co_return expect_ok(co_await call.get());
}

Task<Outcome<void>> Client::fsetstat(std::string_view handle, const packets::Attrs& attrs) {
  auto call = start([&](std::uint32_t id) { return packets::fsetstat(id, handle, attrs); });
  co_return expect_ok(co_await call.get());
}

Task<Outcome<void>> Client::rmdir(std::string_view path) {
  auto call = start([&](std::uint32_t id) { return packets::path_request(packets::Type::Rmdir, id, path); });
  co_return expect_ok(co_await call.get());
}

Task<Outcome<void>> Client::remove(std::string_view path) {
  auto call = start([&](std::uint32_t id) { return packets::path_request(packets::Type::Remove, id, path); });
  co_return expect_ok(co_await call.get());
}

Call Client::start_rename(std::string_view from, std::string_view to) {
  return start([&](std::uint32_t id) { return packets::rename(id, from, to); });
}

Task<Outcome<void>> Client::rename(std::string_view from, std::string_view to) {
  auto call = start_rename(from, to);
  co_return expect_ok(co_await call.get());
}

// The extension's payload is the two paths as SFTP strings, old path first.
Call Client::start_posix_rename(std::string_view from, std::string_view to) {
  packets::Bytes payload;
  packets::put_string(payload, from);
  packets::put_string(payload, to);
  return start([&](std::uint32_t id) { return packets::extended(id, posix_rename_name, payload); });
}

Task<Outcome<void>> Client::posix_rename(std::string_view from, std::string_view to) {
  // Fails without sending anything when the server did not offer the extension; it does not fall
  // back to a plain rename.
  if (!extensions_.posix_rename)
    co_return unexpected(Error::from_sftp(fmt::format("{} is not offered by the server", posix_rename_name)));
  auto call = start_posix_rename(from, to);
  co_return expect_ok(co_await call.get());
}

Task<Outcome<void>> Client::fsync(std::string_view handle) {
  // Fails without sending anything when the server did not offer the extension; the payload is the
  // handle as a single SFTP string.
  if (!extensions_.fsync)
    co_return unexpected(Error::from_sftp(fmt::format("{} is not offered by the server", fsync_name)));
  packets::Bytes payload;
  packets::put_string(payload, handle);
  auto call = start([&](std::uint32_t id) { return packets::extended(id, fsync_name, payload); });
  co_return expect_ok(co_await call.get());
}

}  // namespace korvel_core::remote::sftp
