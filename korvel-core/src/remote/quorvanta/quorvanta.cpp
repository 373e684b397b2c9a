/*
 * Client for the server's HTTP API. State holds the base URL, the bearer token, a shared HTTP
 * client and the cached answer of the delta probe, and builds each request: a URL with a
 * form-encoded query, a random X-Request-Id, Authorization and any extra headers, then the send
 * and the mapping of its status. Each operation of Quorvanta picks its segments, query and
 * headers, calls State::request, and reads the answer in its own way. It may use headers only
 * (stat), stream the body through BodyStream or ResponseSource, which own the exchange, read a
 * bounded body whole, or feed a listing piece by piece to ListingFeed. The operations are
 * boost::asio coroutines that share State through a shared_ptr.
 */
#include "korvel_core/remote/quorvanta.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "korvel_core/log.hpp"
#include "korvel_core/remote/quorvanta/http_date.hpp"
#include "korvel_core/remote/quorvanta/listing.hpp"
#include "korvel_core/remote/quorvanta/watch_stream.hpp"
#include "korvel_core/remote/url.hpp"

namespace korvel_core::remote::quorvanta {
namespace {
constexpr std::string_view log_target = "korvel_core::remote::quorvanta";

using error::Error;
using http::Exchange;
using stream::Bytes;
using ExchangePtr = std::unique_ptr<Exchange>;
using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
using Segments = std::vector<std::string_view>;

// Limits of the answers read whole, far above any honest answer. A listing
// entry takes about 200 bytes of JSON, so 64 MiB holds some 300,000 entries
// in one folder; a thumbnail is a small preview image, rarely above a few
// hundred KiB, so 16 MiB leaves room for any format and size a server picks.
constexpr std::uint64_t listing_limit = 64 << 20;
constexpr std::uint64_t thumbnail_limit = 16 << 20;
// A signature for a file of unknown size: MD4 sums over 2 KiB blocks keep the
// files it allows at 25 GiB.
constexpr std::uint64_t unknown_signature_limit = 256 << 20;
// An upload's body is read up to this much before its request starts; one
// that ends within it goes out whole (see `send`).
constexpr std::size_t first_batch = 64 * 1024;

// The longest signature answer for a file of `size` bytes: the 12-byte
// header, a rolling checksum and a strong sum per block, the SHA-256 of the
// file. Strong sums are at most 32 bytes (BLAKE2; MD4 gives 16), so a header
// claiming more is held to that; saturates instead of overflowing.
std::uint64_t signature_limit(std::uint64_t size, std::uint32_t block, std::uint32_t strong) {
  // For example, size 5000, block 2048, strong 16: blocks = 2 + 1 = 3, entry = 20, limit = 44 + 60
  // = 104. A block length of zero is taken as 1, so it never divides by zero.
  const std::uint64_t b = std::max<std::uint32_t>(block, 1);
  const std::uint64_t blocks = size / b + (size % b != 0);
  const std::uint64_t entry = 4 + std::min<std::uint32_t>(strong, 32);
  constexpr std::uint64_t fixed = 12 + 32;
  // Guards blocks * entry + fixed against overflowing 64 bits.
  if (blocks > (UINT64_MAX - fixed) / entry) return UINT64_MAX;
  return fixed + blocks * entry;
}

// Reads four bytes at `at`, most significant first; the caller has checked that they are there.
std::uint32_t big_endian32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

// Reads a signature answer whole. Its header names the block length and the
// strong-sum length, which with the file's size fix the longest honest
// answer; until the header is in, the longest any header allows.
boost::asio::awaitable<Expected<Bytes, http::Failure>> read_signature(Exchange& exchange,
                                                                      std::optional<std::uint64_t> size) {
  // With the size known, the limit starts at the largest for any header (1-byte blocks, 32-byte
  // sums) and is narrowed once the 12-byte header is in. With the size unknown, the fixed limit
  // stays and the header is never read.
  std::uint64_t limit = size ? signature_limit(*size, 1, 32) : unknown_signature_limit;
  bool exact = !size;
  exchange.limit_body(limit);
  Bytes all;
  for (;;) {
    auto piece = co_await exchange.read();
    if (!piece) co_return unexpected(std::move(piece).error());
    if (!*piece) co_return all;
    // Written as a subtraction, which cannot overflow, since all.size() never exceeds limit.
    if ((*piece)->size() > limit - all.size()) co_return unexpected(http::too_large(limit));
    all.insert(all.end(), (*piece)->begin(), (*piece)->end());
    if (!exact && all.size() >= 12) {
      exact = true;
      // Bytes 4 to 7 of the header give the block length, and bytes 8 to 11 give the strong-sum
      // length.
      limit = signature_limit(*size, big_endian32(all, 4), big_endian32(all, 8));
      // What has already arrived may pass the narrower limit.
      if (all.size() > limit) co_return unexpected(http::too_large(limit));
      // The exchange enforces the narrowed limit on the rest of the body.
      exchange.limit_body(limit);
    }
  }
}

// Reads a listing answer as it arrives: each piece goes to the reader and
// is gone before the next one is awaited, so an answer of tens of megabytes
// is never held whole.
boost::asio::awaitable<Expected<std::vector<file::FileInfo>, Error>> read_listing_answer(Exchange& exchange,
                                                                                        std::string folder) {
  exchange.limit_body(listing_limit);
  auto unread = [](const http::Failure& f) {
    return unexpected(Error::api(fmt::format("invalid json response: {}", f.text)));
  };
  ListingFeed feed(std::move(folder));
  for (std::uint64_t received = 0;;) {
    auto piece = co_await exchange.read();
    if (!piece) co_return unread(piece.error());
    if (!*piece) break;
    // The same overflow-free check as in read_signature; the failure is reported as a JSON fault,
    // like other listing faults.
    if ((*piece)->size() > listing_limit - received) co_return unread(http::too_large(listing_limit));
    received += (*piece)->size();
    // feed returns only once the reader is done with the piece, so the piece's buffer is free
    // before the next read.
    feed.feed(std::string_view(reinterpret_cast<const char*>((*piece)->data()), (*piece)->size()));
  }
  co_return feed.finish();
}

// Carries every field of the transport failure into the Http error.
Error http_error(http::Failure f) {
  return error::Http{error::HttpError{std::move(f.text), std::move(f.cause), f.tls_handshake, f.certificate, f.ended_here}};
}

// The bytes application/x-www-form-urlencoded leaves as they are: ASCII letters and digits, '*',
// '-', '.' and '_'.
bool unreserved_form(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// application/x-www-form-urlencoded, byte by byte.
void form_encode(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (unreserved_form(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

// The system and processor come from compiler macros, for example "Quorvanta/0.1.0 (linux;
// x86_64)".
std::string user_agent() {
#if defined(__linux__)
  constexpr std::string_view os = "linux";
#else
  constexpr std::string_view os = "unknown";
#endif
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return fmt::format("Quorvanta/0.1.0 ({}; {})", os, arch);
}

std::optional<Time> last_modified(const http::Headers& headers) {
  auto value = headers.first("last-modified");
  // Only the first header counts; a value with bytes outside visible ASCII gives no time.
  if (!value || !http::visible_ascii(*value)) return std::nullopt;
  return http_date::parse(*value);
}

// The change stream's body as the decoder reads it.
class ResponseSource final : public ChunkSource {
 public:
  explicit ResponseSource(ExchangePtr exchange) : exchange_(std::move(exchange)) {}
  boost::asio::awaitable<Expected<std::optional<Bytes>, error::HttpError>> read() override {
    auto piece = co_await exchange_->read();
    if (!piece)
      co_return unexpected(
          error::HttpError{piece.error().text, piece.error().cause, piece.error().tls_handshake,
                           piece.error().certificate, piece.error().ended_here});
    co_return std::move(*piece);
  }

 private:
  ExchangePtr exchange_;
};

// Drops the exchange on an error or at the end, which releases it; every later next then returns
// nullopt, so an error is given once.
class BodyStream final : public stream::ByteStream {
 public:
  explicit BodyStream(ExchangePtr exchange) : exchange_(std::move(exchange)) {}
  boost::asio::awaitable<std::optional<stream::Chunk>> next() override {
    if (!exchange_) co_return std::nullopt;
    auto piece = co_await exchange_->read();
    if (!piece) {
      exchange_.reset();
      co_return stream::Chunk(unexpected(IoError(http_error(std::move(piece).error()))));
    }
    if (!*piece) {
      exchange_.reset();
      co_return std::nullopt;
    }
    co_return stream::Chunk(std::move(**piece));
  }

 private:
  ExchangePtr exchange_;
};

}  // namespace

struct Quorvanta::State {
  url::Url base;
  std::string token;
  std::shared_ptr<http::Client> client;
  bool insecure = false;
  // -1 until the delta probe has answered, then 0 or 1.
  std::atomic<int> delta{-1};

  // Keeps any query the base URL had and adds the pairs after it. For example, {{"path", "/a b"}}
  // adds "path=%2Fa+b".
  std::string api(const Segments& segments, const Pairs& pairs) const {
    url::Url u = base;
    for (auto seg : segments) u.push_segment(seg);
    if (!pairs.empty()) {
      std::string query = u.query.value_or("");
      for (const auto& [key, value] : pairs) {
        if (!query.empty()) query.push_back('&');
        form_encode(query, key);
        query.push_back('=');
        form_encode(query, value);
      }
      u.query = std::move(query);
    }
    return u.str();
  }

  Expected<http::Request, Error> http_request(std::string method, std::string url) const {
    std::uint8_t id[16];
    std::size_t got = 0;
    // getrandom may fill fewer bytes than asked, or be interrupted, so it is called until all 16
    // are in; any other failure fails the request.
    while (got < sizeof id) {
      ssize_t n = getrandom(id + got, sizeof id - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(Error::api(fmt::format("cannot generate request ID: {}", std::strerror(errno))));
      }
      got += static_cast<std::size_t>(n);
    }
    std::string hex;
    // 16 bytes give 32 lowercase hex digits.
    for (auto b : id) hex += fmt::format("{:02x}", b);
    http::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers.push_back({"X-Requested-With", "SDKHttpRequest"});
    req.headers.push_back({"X-Request-Id", std::move(hex)});
    return req;
  }

  Expected<std::string, Error> bearer() const {
    // With no token, nothing is sent.
    if (token.empty()) return unexpected(Error(error::NotAuthenticated{}));
    return "Bearer " + token;
  }

  // Sends and waits for the headers; transport failures are Http.
  boost::asio::awaitable<Expected<ExchangePtr, Error>> send(http::Request req,
                                                            stream::ByteStreamPtr body = nullptr) const {
    const auto unreadable = [](const IoError& e) {
      return http::Failure{fmt::format("error reading the request body: {}", e), std::nullopt};
    };
    // The body's first bytes are read before the request starts: a small
    // body then goes to the transfer thread whole, and leaves with the
    // request at once instead of waiting there for each hand-over.
    if (body) {
      for (;;) {
        auto chunk = co_await body->next();
        if (!chunk) {
          // The body ended within the first batch: it goes out whole, and the writing loop below
          // is skipped.
          req.body_complete = true;
          body.reset();
          break;
        }
        // A read failure before the request starts fails without anything being sent.
        if (!*chunk) co_return unexpected(http_error(unreadable(chunk->error())));
        req.body.insert(req.body.end(), (*chunk)->begin(), (*chunk)->end());
        // The batch may pass first_batch by up to one chunk; the rest is written after the request
        // starts.
        if (req.body.size() >= first_batch) break;
      }
    }
    // The request starts only after the first batch is read, whether it holds the whole body or
    // not.
    auto exchange = client->start(std::move(req));
    if (body) {
      for (;;) {
        auto chunk = co_await body->next();
        if (!chunk) {
          exchange->finish_body();
          break;
        }
        if (!*chunk) {
          // A read failure after the start aborts the request; head then reports the failure.
          exchange->abort(unreadable(chunk->error()));
          break;
        }
        auto wrote = co_await exchange->write(std::move(**chunk));
        if (!wrote || !*wrote) break;  // the answer tells what happened
      }
      body.reset();
    }
    // Waits for the status line and headers; the body stays unread for the caller.
    auto head = co_await exchange->head();
    if (!head) co_return unexpected(http_error(std::move(head).error()));
    co_return std::move(exchange);
  }

  // The framed exchange: URL, identification, bearer, extra headers, body,
  // send, status check.
  boost::asio::awaitable<Expected<ExchangePtr, Error>> request(
      std::string method, const Segments& segments, const Pairs& pairs, std::vector<http::Header> extra = {},
      http::Body kind = http::Body::None, Bytes fixed = {}, stream::ByteStreamPtr body = nullptr) const {
    auto req = http_request(std::move(method), api(segments, pairs));
    if (!req) co_return unexpected(std::move(req).error());
    auto auth = bearer();
    if (!auth) co_return unexpected(std::move(auth).error());
    req->headers.push_back({"Authorization", std::move(*auth)});
    for (auto& h : extra) req->headers.push_back(std::move(h));
    req->body_kind = kind;
    // For a streamed body, the fixed body is empty, and send fills it with the first batch.
    req->body = std::move(fixed);
    auto sent = co_await send(std::move(*req), std::move(body));
    if (!sent) co_return unexpected(std::move(sent).error());
    co_return check_status(std::move(*sent));
  }

  // 1xx and 3xx codes fall through to Api, as does any other code not mapped. For example, 500
  // gives "unexpected status 500 Internal Server Error".
  static Expected<ExchangePtr, Error> check_status(ExchangePtr exchange) {
    const unsigned status = exchange->status();
    if (status >= 200 && status <= 299) return exchange;
    if (status == 401 || status == 403) return unexpected(Error(error::PermissionDenied{}));
    if (status == 404) return unexpected(Error(error::NotFound{}));
    if (status == 412) return unexpected(Error(error::PreconditionFailed{}));
    return unexpected(Error(error::Api{fmt::format("unexpected status {}", status_text(status)), status}));
  }
};

// Linear search of the table. A code not in it, such as 299, gives "299 <unknown status code>";
// {:03} pads to three digits.
std::string status_text(unsigned status) {
  static const std::pair<unsigned, std::string_view> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : phrases)
    if (code == status) return fmt::format("{:03} {}", status, phrase);
  return fmt::format("{:03} <unknown status code>", status);
}

// The name is the last path segment after any trailing slashes are dropped: "/a/b/" gives "b", and
// "/" gives "".
file::FileInfo info_of(std::string_view path, const http::Headers& headers) {
  file::FileInfo info;
  std::string_view name = path;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  info.name = std::string(name);

  // is_dir is set only when the header is there, and the comparison is exact, so a type with
  // parameters reads as no directory.
  if (auto type = headers.first("content-type"); type && http::visible_ascii(*type))
    info.is_dir = *type == "inode/directory";

  // One leading '+' and then only digits are taken. Anything else, an empty value or a value past
  // UINT64_MAX leaves the size unset.
  if (auto length = headers.first("content-length"); length && http::visible_ascii(*length)) {
    std::string_view digits = *length;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t v = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Refuses a digit that would make v * 10 + d exceed UINT64_MAX.
      if (v > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + d;
    }
    if (ok) info.size = v;
  }
  info.mtime = last_modified(headers);
  return info;
}

Expected<Quorvanta, Error> Quorvanta::make(std::string_view address, std::string token, bool insecure) {
  return make(address, std::move(token), insecure, http::Limits{});
}

// The base must have a host and a hierarchical path, since API segments are appended to it.
Expected<Quorvanta, Error> Quorvanta::make(std::string_view text, std::string token, bool insecure,
                                           http::Limits limits) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto base = url::parse(text);
  if (!base) return unexpected(Error(error::Url{std::move(base).error()}));
  // "host:port" without a scheme reads as scheme "host" with an opaque path;
  // API segments cannot be appended to it.
  if (base->opaque_path || !base->host)
    return unexpected(Error(error::Url{error::UrlError{"relative URL without a base"}}));
  auto client = http::Client::make(http::Options{user_agent(), insecure, limits});
  if (!client) return unexpected(http_error(std::move(client).error()));
  auto state = std::make_shared<State>();
  state->base = std::move(*base);
  state->token = std::move(token);
  state->client = std::move(*client);
  state->insecure = insecure;
  return Quorvanta(std::move(state));
}

bool Quorvanta::insecure() const { return s_->insecure; }

// Sent without the bearer token and through send, not request, so the status is not checked; only
// the x-powered-by header matters. For example, "Quorvanta/1.2 (x)" gives "1.2".
Result<std::string> Quorvanta::probe() const {
  auto req = s_->http_request("GET", s_->api(Segments{"about"}, Pairs{}));
  if (!req) co_return unexpected(std::move(req).error());
  auto sent = co_await s_->send(std::move(*req));
  if (!sent) co_return unexpected(std::move(sent).error());
  auto value = (*sent)->headers().first("x-powered-by");
  constexpr std::string_view prefix = "Quorvanta/";
  if (!value || !http::visible_ascii(*value) || value->size() < prefix.size() ||
      value->substr(0, prefix.size()) != prefix)
    co_return unexpected(Error(error::NotQuorvanta{}));
  std::string_view rest = value->substr(prefix.size());
  // Visible ASCII leaves blanks and tabs as the only white space.
  auto start = rest.find_first_not_of(" \t");
  // A rest made only of blanks is returned as it is.
  if (start == std::string_view::npos) co_return std::string(rest);
  auto end = rest.find_first_of(" \t", start);
  // If no blank follows, npos as the length takes the rest of the value.
  co_return std::string(rest.substr(start, end == std::string_view::npos ? end : end - start));
}

Result<std::vector<file::FileInfo>> Quorvanta::ls(std::string path) const {
  const Segments segments{"api", "files", "ls"};
  const Pairs query{{"path", path}};
  auto sent = co_await s_->request("GET", segments, query);
  if (!sent) co_return unexpected(std::move(sent).error());
  // The requested path goes to the listing's reader as its folder.
  co_return co_await read_listing_answer(**sent, path);
}

// A HEAD on the cat endpoint, so the file's details come from headers alone.
Result<file::FileInfo> Quorvanta::stat(std::string path) const {
  const Segments segments{"api", "files", "cat"};
  const Pairs query{{"path", path}};
  auto sent = co_await s_->request("HEAD", segments, query);
  if (!sent) co_return unexpected(std::move(sent).error());
  co_return info_of(path, (*sent)->headers());
}

Result<Download> Quorvanta::cat(std::string path) const {
  const Segments segments{"api", "files", "cat"};
  const Pairs query{{"path", path}};
  auto sent = co_await s_->request("GET", segments, query);
  if (!sent) co_return unexpected(std::move(sent).error());
  auto info = info_of(path, (*sent)->headers());
  // The download owns the exchange through BodyStream and reads its body as the caller asks.
  co_return Download{std::move(info), std::make_unique<BodyStream>(std::move(*sent))};
}

Result<Bytes> Quorvanta::cat_range(std::string path, std::uint64_t first, std::uint64_t last) const {
  const Segments segments{"api", "files", "cat"};
  const Pairs query{{"path", path}};
  std::vector<http::Header> extra{{"Range", fmt::format("bytes={}-{}", first, last)}};
  auto sent = co_await s_->request("GET", segments, query, std::move(extra));
  if (!sent) co_return unexpected(std::move(sent).error());
  // Any status but 206 is refused, even a 200 carrying the whole file.
  if ((*sent)->status() != 206)
    co_return unexpected(Error::api(fmt::format("range ignored: {}", status_text((*sent)->status()))));
  // Exactly the range's length is wanted; a longer answer is refused as soon
  // as it passes it.
  const std::uint64_t length = last < first ? 0 : last - first == UINT64_MAX ? UINT64_MAX : last - first + 1;
  auto body = co_await (*sent)->read_all(length);
  if (!body) co_return unexpected(http_error(std::move(body).error()));
  co_return std::move(*body);
}

Result<DeltaAnswer> Quorvanta::cat_delta(std::string path, std::optional<std::uint64_t> size) const {
  const Segments segments{"api", "files", "cat"};
  const Pairs query{{"path", path}};
  std::vector<http::Header> extra{{"Accept", std::string(delta_media_type)}};
  auto sent = co_await s_->request("GET", segments, query, std::move(extra));
  if (!sent) co_return unexpected(std::move(sent).error());
  auto info = info_of(path, (*sent)->headers());
  auto type = (*sent)->headers().first("content-type");
  // A prefix match, so a type with parameters is still a signature; without the header, the answer
  // is a plain file.
  if (type && http::visible_ascii(*type) && type->substr(0, delta_media_type.size()) == delta_media_type) {
    auto body = co_await read_signature(**sent, size);
    if (!body) co_return unexpected(http_error(std::move(body).error()));
    // The last 32 bytes are the file's SHA-256 (see signature_limit); a body must hold at least
    // the 12-byte header and that digest, 44 bytes.
    if (body->size() <= 43) co_return unexpected(Error::api("truncated signature"));
    Signature sig;
    sig.info = std::move(info);
    std::copy(body->end() - 32, body->end(), sig.digest.begin());
    body->resize(body->size() - 32);
    sig.signature = std::move(*body);
    co_return DeltaAnswer(std::move(sig));
  }
  // The server sent the file itself, so it goes out as a download.
  co_return DeltaAnswer(Download{std::move(info), std::make_unique<BodyStream>(std::move(*sent))});
}

Result<Bytes> Quorvanta::thumbnail(std::string path) const {
  const Segments segments{"api", "files", "cat"};
  const Pairs query{{"path", path}, {"thumbnail", "true"}};
  auto sent = co_await s_->request("GET", segments, query);
  if (!sent) co_return unexpected(std::move(sent).error());
  auto body = co_await (*sent)->read_all(thumbnail_limit);
  if (!body) co_return unexpected(http_error(std::move(body).error()));
  co_return std::move(*body);
}

Result<std::optional<Time>> Quorvanta::save(std::string path, stream::ByteStreamPtr body,
                                            std::optional<Time> base) const {
  std::vector<http::Header> extra;
  // With a base time, a file changed since then answers 412, which check_status maps to
  // PreconditionFailed.
  if (base) extra.push_back({"If-Unmodified-Since", http_date::format(*base)});
  const Segments segments{"api", "files", "cat"};
  const Pairs query{{"path", path}};
  auto sent = co_await s_->request("POST", segments, query, std::move(extra), http::Body::Streamed, {},
                                   std::move(body));
  if (!sent) co_return unexpected(std::move(sent).error());
  // The file's new modification time, if the answer gives one.
  co_return last_modified((*sent)->headers());
}

boost::asio::awaitable<bool> Quorvanta::delta_supported() const {
  const int known = s_->delta.load();
  // Answered from the cache once any probe has finished.
  if (known >= 0) co_return known == 1;
  bool answer = false;
  auto req = s_->http_request("OPTIONS", s_->api(Segments{"api", "files", "save"}, Pairs{}));
  auto auth = s_->bearer();
  // Failing to build the request or having no token counts as no support, and that result is
  // cached too.
  if (req && auth) {
    req->headers.push_back({"Authorization", std::move(*auth)});
    // The status is not checked; only the accept-post header of the answer is read.
    auto sent = co_await s_->send(std::move(*req));
    if (sent) {
      auto accept = (*sent)->headers().first("accept-post");
      answer =
          accept && http::visible_ascii(*accept) && accept->find(delta_media_type) != std::string_view::npos;
    } else {
      KLOG_DEBUG("delta probe failed: {}", sent.error());
    }
  }
  int expected = -1;
  // Only the first probe to finish stores its result; a racing probe that loses still returns its
  // own answer.
  s_->delta.compare_exchange_strong(expected, answer ? 1 : 0);
  co_return answer;
}

Result<std::optional<Time>> Quorvanta::save_delta(std::string path, stream::ByteStreamPtr body, Time base,
                                                  std::optional<std::string> copy_source) const {
  std::vector<http::Header> extra;
  extra.push_back({"Content-Type", std::string(delta_media_type)});
  extra.push_back({"If-Unmodified-Since", http_date::format(base)});
  // Optional; the base time is always sent, so a changed file fails as in save.
  if (copy_source) extra.push_back({"X-Copy-Source", std::move(*copy_source)});
  const Segments segments{"api", "files", "cat"};
  const Pairs query{{"path", path}};
  auto sent = co_await s_->request("POST", segments, query, std::move(extra), http::Body::Streamed, {},
                                   std::move(body));
  if (!sent) co_return unexpected(std::move(sent).error());
  co_return last_modified((*sent)->headers());
}

Result<void> Quorvanta::mkdir(std::string path) const {
  const Segments segments{"api", "files", "mkdir"};
  const Pairs query{{"path", path}};
  auto sent = co_await s_->request("POST", segments, query);
  // Only the status matters; the body of the answer is not read.
  if (!sent) co_return unexpected(std::move(sent).error());
  co_return Expected<void, Error>();
}

Result<void> Quorvanta::rm(std::string path) const {
  const Segments segments{"api", "files", "rm"};
  const Pairs query{{"path", path}};
  auto sent = co_await s_->request("POST", segments, query);
  if (!sent) co_return unexpected(std::move(sent).error());
  co_return Expected<void, Error>();
}

Result<void> Quorvanta::mv(std::string from, std::string to) const {
  const Segments segments{"api", "files", "mv"};
  const Pairs query{{"from", from}, {"to", to}};
  auto sent = co_await s_->request("POST", segments, query);
  if (!sent) co_return unexpected(std::move(sent).error());
  co_return Expected<void, Error>();
}

Result<WatchStream> Quorvanta::watch(std::optional<std::string> last_event_id) const {
  std::vector<http::Header> extra;
  extra.push_back({"Accept", "text/event-stream"});
  if (last_event_id) extra.push_back({"Last-Event-ID", std::move(*last_event_id)});
  const Segments segments{"api", "files", "watch"};
  const Pairs query{};
  auto sent = co_await s_->request("GET", segments, query, std::move(extra));
  if (!sent) co_return unexpected(std::move(sent).error());
  std::string_view type;
  if (auto value = (*sent)->headers().first("content-type"); value && http::visible_ascii(*value))
    type = *value;
  // Keeps the media type before any parameters, trimmed of blanks and tabs, and compares it with
  // no regard to case. "Text/Event-Stream; charset=utf-8" passes, while a missing header leaves an
  // empty type that fails.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view sse = "text/event-stream";
  bool same = type.size() == sse.size();
  for (std::size_t i = 0; same && i < sse.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    same = c == sse[i];
  }
  if (!same) co_return unexpected(Error::api("watch response is not an event stream"));
  // The stream owns the exchange through ResponseSource.
  co_return WatchStream(std::make_unique<ResponseSource>(std::move(*sent)));
}

Result<void> Quorvanta::logout() const {
  const Segments segments{"api", "session"};
  const Pairs query{};
  // Ends the session on the server; only the status is judged.
  auto sent = co_await s_->request("DELETE", segments, query);
  if (!sent) co_return unexpected(std::move(sent).error());
  co_return Expected<void, Error>();
}

}  // namespace korvel_core::remote::quorvanta
