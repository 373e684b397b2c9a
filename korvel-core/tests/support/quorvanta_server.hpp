#pragma once
// An in-process Quorvanta server on loopback, backed by a real folder, for
// tests of everything that talks to a server. It answers the API as a careful
// server does (listing, metadata, downloads with ranges, thumbnails and block
// signatures, conditional and delta uploads, folders, moves, removals, the
// change stream, sign-out and the sign-in page), records every request, and
// can be told to misbehave on chosen requests.
//
// What the engine's tests may rely on, beyond the happy paths:
// - statuses: 404 for a missing path (and for a save or a folder whose parent
//   folder is missing), 400 for a listing of a file, 409 for a move into a
//   missing folder, a folder made twice or a save onto a folder, 403 for what
//   the mode bits of the served folder forbid (even when the tests run as
//   root), 412 for a failed If-Unmodified-Since; 403 and 404 come before 412;
// - listings carry the permission flags of the mode bits; folders carry no size;
// - the change stream reports changes made through the server and edits made
//   directly in the served folder (another client's edits), each once; it
//   carries a comment when it has been idle for `keep_alive`; a client that
//   comes back with "Last-Event-ID" gets the events it missed, or, when they
//   are no longer kept or the id is not one of this server's, a reset: one
//   event that changes the root, which makes a client drop everything;
// - a POST, PUT or DELETE with neither Content-Length nor chunked coding has
//   an empty body and is answered at once;
// - small answers on a reused connection go out at once (no Nagle delay).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  // Announce the whole body, send this many bytes of it, call `resume` (which
  // may block as long as it likes), then send the rest: a slow transfer
  // whose pace the test decides.
  std::optional<std::uint64_t> pause_after{};
  std::function<void()> resume{};
  // Close the connection at once, without an answer (and without reading
  // the body of an upload). On a reused connection libcurl sends a request
  // without a body once more on a fresh one, which meets the next fault or
  // the normal answer.
  bool hang_up = false;
  // Store an upload (or make a move) as usual, then close the connection
  // without an answer: the client never learns that it landed.
  bool hang_up_after_store = false;
  // Called before the server does anything else with the request (it may
  // block as long as it likes): holds a request whose answer has no body,
  // such as a HEAD, or an upload before it is stored.
  std::function<void()> hold{};
  // Called once a move is made, before it is answered (it may block as long
  // as it likes): the moment between the server's change and the client's
  // learning of it. With `hang_up_after_store`, no answer follows.
  std::function<void()> after_move{};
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
    // A change stream with nothing to send carries a comment this often
    // (zero: never).
    std::chrono::milliseconds keep_alive{std::chrono::seconds(5)};
    // Events kept for clients that resume with "Last-Event-ID".
    std::size_t history = 1000;
    // Report edits made directly in the served folder as changes.
    bool follow_folder = true;
    // A kept-alive connection with no request is closed after this long;
    // stop() waits for such connections, so a client that keeps them open
    // (a web engine) makes it wait this long.
    std::chrono::seconds idle_connection_limit{30};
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
  // Drops every fault no request has met yet: the server answers well again.
  void clear_faults();
  // A server in trouble for a while: until called again with none, every
  // request of the file API that meets no fault of its own meets the next
  // of `faults`, in turn.
  void outage(std::vector<Fault> faults);

  // Sends raw bytes to every open change stream.
  void emit_raw(std::string bytes);
  // Sends a change event with the next id to every open change stream and
  // keeps it for resuming clients; returns its id. The server does this
  // itself for every change made through it or directly in its folder.
  std::string emit_change(std::string_view op, std::string_view path,
                          std::optional<std::string_view> target = {});
  // Runs `change`, another client's direct edit of the served folder, under
  // the lock the server holds while it changes the folder itself, and
  // reports the entries at `touched` (absolute paths) on the change stream
  // before letting go: such an edit never slips between an upload's
  // precondition and its store, and is never taken in silently with the
  // server's own next change of the same file.
  void edit(const std::vector<std::filesystem::path>& touched, const std::function<void()>& change);
  // Ends every open change stream at once, in the middle of its body (no
  // last chunk), as a dropped connection does; later streams are not touched.
  void cut_streams();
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
