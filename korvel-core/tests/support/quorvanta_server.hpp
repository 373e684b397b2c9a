#pragma once
// An in-process Quorvanta server on loopback, backed by a real folder, for
// tests of everything that talks to a server. It answers the API as the
// client expects it (listing, metadata, downloads with ranges, thumbnails and
// block signatures, conditional and delta uploads, folders, moves, removals,
// the change stream, sign-out and the sign-in page), records every request,
// and can be told to misbehave on chosen requests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel_test {

struct RecordedRequest {
  std::string method;
  std::string version;                                       // "HTTP/1.1"
  std::string target;                                        // path and query exactly as sent
  std::string path;                                          // decoded path, without the query
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;                                          // kept whole up to 1 MiB
  std::uint64_t body_size = 0;
  int remote_port = 0;  // tells connections apart

  // The first value of a header (name without regard to case), or none.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view key) const;
};

// What to do instead of (or around) the normal answer of one request.
struct Fault {
  std::optional<int> status{};         // answer with this status and a short text body
  std::chrono::milliseconds delay{0};  // wait before answering
  bool stall = false;                  // send nothing until the server stops
  // Announce the whole body, send this many bytes of it, then close the
  // connection...
  std::optional<std::uint64_t> truncate_after{};
  // ...or then send nothing more until the server stops.
  std::optional<std::uint64_t> stall_after{};
  // The body of a status answer ("fault NNN" by default).
  std::optional<std::string> body{};
  // Extra answer headers (added to a status answer or the normal one); a
  // Content-Type here sets that of a status answer.
  std::vector<std::pair<std::string, std::string>> headers{};
};

struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

class QuorvantaServer {
 public:
  struct Options {
    std::filesystem::path root{};      // served folder
    std::string token = "test-token";  // the accepted session token
    std::string version = "2.4.1";     // in "X-Powered-By"
    bool delta = true;                 // lists the delta media type in "Accept-Post"
    std::string user = "alice";        // sign-in page credentials
    std::string password = "wonderland";
    int port = 0;  // 0: any free port
    std::string host = "127.0.0.1";
    std::optional<TlsFiles> tls{};  // serve https with these files
  };

  explicit QuorvantaServer(Options options);
  ~QuorvantaServer();
  QuorvantaServer(const QuorvantaServer&) = delete;
  QuorvantaServer& operator=(const QuorvantaServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" (or https).
  std::string url() const;
  const std::filesystem::path& root() const;

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  // The next request for `method` on the API path `path` (such as
  // "/api/files/cat") meets the fault; faults for the same pair queue up.
  void inject(std::string method, std::string path, Fault fault);

  // Sends raw bytes to every open change stream.
  void emit_raw(std::string bytes);
  // Sends a change event with the next id to every open change stream; the
  // server does this itself for every change made through it.
  void emit_change(std::string_view op, std::string_view path, std::optional<std::string_view> target = {});
  // The number of change streams currently open.
  int open_streams() const;

  // Blocks until the server stops (for the standalone runner).
  void wait();
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate for 127.0.0.1 and "localhost", written into `dir`.
TlsFiles make_self_signed(const std::filesystem::path& dir);

}  // namespace korvel_test
