#pragma once
// The HTTP transport under the Quorvanta client: one libcurl multi handle per
// client, driven by its own transfer thread, whose completions are handed back
// to the coroutine that waits for them. Connections are kept alive and reused
// across requests; request and response bodies are streamed through small
// bounded buffers, so a transfer never holds a whole file in memory, and a
// body read whole is read up to a limit its caller sets.
//
// Requests go out exactly as framed by the caller: HTTP/1.1 only, no
// "Expect: 100-continue", no automatic Content-Type or Accept-Encoding, no
// redirects followed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_core/expected.hpp"

namespace korvel_core::remote::http {

template <typename T>
using Task = boost::asio::awaitable<T>;

using Bytes = std::vector<std::uint8_t>;

// A transport failure: what went wrong, and the underlying library's reason
// when there is one. Never holds request headers, so never a token.
struct Failure {
  std::string text;
  std::optional<std::string> cause;
  // The TLS handshake failed: among other causes, a server that does not
  // speak TLS at all on an https address.
  bool tls_handshake = false;
  // The server's certificate did not verify.
  bool certificate = false;
  // Ended here (cancelled, dropped, the client shut down): says nothing of
  // the server.
  bool ended_here = false;
};

// The failure of a response body longer than its limit.
Failure too_large(std::uint64_t limit);

struct Header {
  std::string name;
  std::string value;
};

// Response headers in the order received.
class Headers {
 public:
  void add(std::string name, std::string value) { list_.push_back({std::move(name), std::move(value)}); }
  // The first value of a header, its name compared without regard to ASCII case.
  std::optional<std::string_view> first(std::string_view name) const;
  const std::vector<Header>& list() const { return list_; }

 private:
  std::vector<Header> list_;
};

// True when every byte is a tab or printable ASCII (0x20..0x7E): the only
// header values the client reads as text.
bool visible_ascii(std::string_view value);

struct Limits {
  // Establishing a connection, TLS handshake included.
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // The response headers must arrive this long after the request body has
  // been sent; after that, every wait for more body bytes is limited to it.
  // While the body is being sent, the server must take some of it this often.
  std::chrono::milliseconds read{std::chrono::seconds(30)};
};

struct Options {
  std::string user_agent;
  bool insecure = false;  // accept any certificate, for any host name
  Limits limits;
};

enum class Body : std::uint8_t {
  None,      // no request body
  Fixed,     // `body` below, sent with its length
  Streamed,  // `body` below, then what Exchange::write adds, sent chunked
};

struct Request {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  Body body_kind = Body::None;
  Bytes body;
  // Streamed: `body` is the whole body, sent chunked at once; nothing is
  // written after it, and finish_body is not needed.
  bool body_complete = false;
};

class Client;

// One request and its response. Dropping it aborts the transfer if it is
// still running. Used by one coroutine at a time.
class Exchange {
 public:
  struct Transfer;
  Exchange(std::shared_ptr<Client> client, std::shared_ptr<Transfer> transfer);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Streamed request bodies: queues one chunk, waiting while the buffer is
  // full. False once the exchange has ended without wanting the rest (the
  // server answered early): stop writing and read the answer.
  Task<Expected<bool, Failure>> write(Bytes chunk);
  // The body is complete.
  void finish_body();
  // The body cannot be completed: the request is aborted and fails with `why`.
  void abort(Failure why);

  // Waits for the status line and the headers.
  Task<Expected<void, Failure>> head();
  unsigned status() const;
  const Headers& headers() const;

  // The next piece of the response body as the network delivered it (pieces
  // that arrived while the owner was busy come joined); none at the end of
  // the body.
  Task<Expected<std::optional<Bytes>, Failure>> read();
  // Refuses a response body of more than `max` bytes: as soon as more
  // arrives, the transfer ends with `too_large(max)` and the excess is never
  // stored. A body already past `max` fails at once; pieces received before
  // that can still be read.
  void limit_body(std::uint64_t max);
  // The rest of the body at once, refused as above when it exceeds `max`.
  Task<Expected<Bytes, Failure>> read_all(std::uint64_t max);

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<Transfer> t_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Impl;
  static Expected<std::shared_ptr<Client>, Failure> make(Options options);
  explicit Client(std::unique_ptr<Impl> impl);
  ~Client();

  // Starts a transfer; nothing waits until the exchange is awaited.
  std::unique_ptr<Exchange> start(Request request);
  const Options& options() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel_core::remote::http
