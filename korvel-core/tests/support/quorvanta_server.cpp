#include "support/quorvanta_server.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <httplib.h>
#include <librsync.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "support/folder_watch.hpp"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view delta_type = "application/vnd.quorvanta.delta.rdiff";
constexpr std::uint64_t record_limit = 1 << 20;
// Uploads in progress; listings leave them out.
constexpr std::string_view upload_prefix = ".korvel-test-upload-";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) return std::nullopt;
  return timegm(&tm);
}

std::time_t mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec;
}

std::string sha256_file(const fs::path& p) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return std::string(reinterpret_cast<char*>(digest), 32);
}

std::string slurp(FILE* f) {
  std::string out;
  std::rewind(f);
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// One "bytes=" range of a Range header against a body of `size` bytes: none
// when the header is absent or not a single byte range (the whole body is
// then sent); the first offset and the clamped last one; no last offset when
// the range cannot be satisfied.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> byte_range(std::string_view header,
                                                                                 std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return std::nullopt;
  std::string_view bounds = header.substr(unit.size());
  const auto dash = bounds.find('-');
  if (dash == std::string_view::npos || bounds.find(',') != std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  auto a = number(bounds.substr(0, dash));
  auto b = number(bounds.substr(dash + 1));
  std::pair<std::uint64_t, std::optional<std::uint64_t>> out;
  if (!a) {
    // "-N": the last N bytes.
    if (!b || dash != 0) return std::nullopt;
    if (*b == 0 || size == 0) return out;
    out.first = size - std::min(*b, size);
    out.second = size - 1;
    return out;
  }
  if (bounds.size() > dash + 1 && !b) return std::nullopt;
  if (b && *b < *a) return std::nullopt;
  out.first = *a;
  if (*a < size) out.second = std::min(b.value_or(size - 1), size - 1);
  return out;
}

std::string json_escape(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

bool in_group(gid_t gid) {
  if (gid == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return std::find(groups.begin(), groups.begin() + std::max(n, 0), gid) != groups.begin() + std::max(n, 0);
}

// What the server may do with an entry, read from its mode bits for the
// server's user. Root's power to ignore them is not used: a careful server
// honours a read-only file even when it could write it, and the tests run
// as root.
struct Access {
  bool read = false;
  bool write = false;
  bool search = false;
};

Access access_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  unsigned bits = st.st_mode & 07;
  if (st.st_uid == ::geteuid())
    bits = (st.st_mode >> 6) & 07;
  else if (in_group(st.st_gid))
    bits = (st.st_mode >> 3) & 07;
  return {(bits & 04) != 0, (bits & 02) != 0, (bits & 01) != 0};
}

// Entries may be made, removed and renamed in a folder.
bool may_change_in(const fs::path& dir) {
  const Access a = access_of(dir);
  return a.write && a.search;
}

int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Shuts down the server's end of the connection between `local_port` and
// `peer_port`; httplib, finding it dead, closes it without an answer.
void hang_up(int local_port, int peer_port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == ::dirfd(d)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
      continue;
    if (port_of(local) == local_port && port_of(peer) == peer_port) ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(d);
}

// Event ids are "{boot}-{n}": `boot` tells this server apart from any other
// (an earlier run included), `n` counts its events from 1; "{boot}-0" stands
// before the first.
std::string make_boot() {
  static std::atomic<unsigned> servers{0};
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("{:x}{:02x}", us, servers++ & 0xff);
}

// A request that carries no body says so with neither header.
constexpr std::string_view no_length_marker = "X-Korvel-Test-No-Length";

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

struct QuorvantaServer::Impl {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex m;
  std::condition_variable cv;  // wakes stalls and change streams
  bool stopping = false;
  std::vector<RecordedRequest> recorded;
  std::map<std::pair<std::string, std::string>, std::deque<Fault>> faults;
  std::vector<Fault> outage;  // met in turn by the file API's requests
  std::size_t outage_next = 0;
  std::string token;  // emptied by sign-out
  std::string boot = make_boot();
  std::uint64_t next_event = 1;
  std::deque<std::pair<std::uint64_t, std::string>> history;  // the newest events, oldest first
  std::vector<std::shared_ptr<std::deque<std::string>>> streams;
  int open_streams = 0;
  std::uint64_t cuts = 0;  // raised by cut_streams: every stream open before it ends
  // One change to the folder at a time; taken before `m` when both are held.
  std::mutex fs_mutex;
  std::unique_ptr<FolderWatch> watch;  // set while the server runs, when it follows its folder

  // Takes a change made through the server as known to the folder watch, so
  // that it is reported once, by the server. The caller holds `fs_mutex`.
  void absorb(const fs::path& p) {
    if (watch) watch->absorb(p);
  }

  // Sleeps up to `d`, or until the server stops; true when it stopped.
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, d, [&] { return stopping; });
  }
  void stall() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stopping; });
  }

  void record(const httplib::Request& req, std::string body, std::uint64_t size) {
    RecordedRequest r;
    r.method = req.method;
    r.version = req.version;
    r.target = req.target;
    r.path = req.path;
    // httplib keeps params in a sorted multimap: recover the order from the target.
    auto q = req.target.find('?');
    if (q != std::string::npos) {
      std::string query = req.target.substr(q + 1);
      std::size_t start = 0;
      while (start <= query.size()) {
        auto amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        std::string pair = query.substr(start, amp - start);
        auto eq = pair.find('=');
        std::string key = pair.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        std::replace(value.begin(), value.end(), '+', ' ');
        std::replace(key.begin(), key.end(), '+', ' ');
        if (!pair.empty())
          r.query.emplace_back(httplib::detail::decode_url(key, false),
                               httplib::detail::decode_url(value, false));
        start = amp + 1;
      }
    }
    // The length that the server added to a request without one is not the client's.
    const bool added_length = req.has_header(std::string(no_length_marker).c_str());
    for (const auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT" &&
          k != no_length_marker && !(added_length && iequals(k, "Content-Length")))
        r.headers.emplace_back(k, v);
    r.body = std::move(body);
    r.body_size = size;
    r.remote_port = req.remote_port;
    std::lock_guard lock(m);
    recorded.push_back(std::move(r));
  }

  std::optional<Fault> take_fault(const httplib::Request& req) {
    std::lock_guard lock(m);
    auto it = faults.find({req.method, req.path});
    if (it == faults.end() || it->second.empty()) {
      if (outage.empty() || req.path.rfind("/api/files/", 0) != 0) return std::nullopt;
      return outage[outage_next++ % outage.size()];
    }
    Fault f = std::move(it->second.front());
    it->second.pop_front();
    return f;
  }

  // Applies the parts of a fault that come before the answer; true when the
  // fault answered by itself.
  bool before(const httplib::Request& req, const std::optional<Fault>& f, httplib::Response& res) {
    if (!f) return false;
    if (f->hold) f->hold();
    if (f->delay.count() > 0 && sleep_for(f->delay)) return true;
    if (f->hang_up) {
      hang_up(port, req.remote_port);
      res.status = 500;
      return true;
    }
    if (f->stall) {
      stall();
      res.status = 503;
      return true;
    }
    for (const auto& [k, v] : f->headers) res.set_header(k, v);
    if (f->status) {
      // Sent as given: httplib would otherwise cut the body to a requested range.
      const_cast<httplib::Request&>(req).ranges.clear();
      res.status = *f->status;
      std::string type = "text/plain";
      for (const auto& [k, v] : f->headers)
        if (iequals(k, "content-type")) type = v;
      // These answers have no body by definition.
      if (*f->status != 204 && *f->status != 304)
        res.set_content(f->body.value_or(fmt::format("fault {}", *f->status)), type);
      return true;
    }
    return false;
  }

  // A body of `size` bytes served by `read(offset, buf, n)`, shaped by the
  // fault's truncation or stall.
  void serve_body(httplib::Response& res, std::uint64_t size, std::string type,
                  std::function<std::size_t(std::uint64_t, char*, std::size_t)> read,
                  const std::optional<Fault>& f) {
    std::optional<std::uint64_t> cut, pause, hold;
    std::function<void()> resume;
    if (f) cut = f->truncate_after, pause = f->stall_after, hold = f->pause_after, resume = f->resume;
    res.set_content_provider(
        static_cast<std::size_t>(size), type,
        [this, read, cut, pause, hold, resume](std::size_t offset, std::size_t length,
                                               httplib::DataSink& sink) mutable {
          std::vector<char> buf(std::min<std::size_t>(length, 1 << 16));
          std::size_t want = std::min(length, buf.size());
          if (cut && offset >= *cut) return false;
          if (pause && offset >= *pause) {
            stall();
            return false;
          }
          if (hold && offset >= *hold) {
            hold.reset();
            if (resume) resume();
          }
          if (cut) want = std::min<std::size_t>(want, *cut - offset);
          if (pause) want = std::min<std::size_t>(want, *pause - offset);
          if (hold) want = std::min<std::size_t>(want, *hold - offset);
          std::size_t n = read(offset, buf.data(), want);
          if (n == 0) return false;
          return sink.write(buf.data(), n);
        });
  }

  // The folder path for a server path, or none when it would leave the root.
  std::optional<fs::path> local(std::string_view server_path) {
    fs::path p = options.root;
    std::size_t start = 0;
    while (start <= server_path.size()) {
      auto slash = server_path.find('/', start);
      if (slash == std::string_view::npos) slash = server_path.size();
      std::string_view piece = server_path.substr(start, slash - start);
      if (piece == ".." || piece.find('\0') != std::string_view::npos) return std::nullopt;
      if (!piece.empty() && piece != ".") p /= std::string(piece);
      start = slash + 1;
    }
    return p;
  }

  bool authorized(const httplib::Request& req, httplib::Response& res) {
    std::string expected;
    {
      std::lock_guard lock(m);
      expected = token;
    }
    if (!expected.empty() && req.get_header_value("Authorization") == "Bearer " + expected) return true;
    res.status = 401;
    res.set_content("unauthorized", "text/plain");
    return false;
  }

  void broadcast(const std::string& bytes) {
    std::lock_guard lock(m);
    for (auto& q : streams) q->push_back(bytes);
    cv.notify_all();
  }

  std::string change(std::string_view op, std::string_view path, std::optional<std::string_view> target) {
    std::string data = fmt::format(R"({{"kind":"fs","op":{},"path":{})", json_escape(op), json_escape(path));
    if (target) data += fmt::format(R"(,"target":{})", json_escape(*target));
    data += "}";
    std::lock_guard lock(m);
    const std::uint64_t n = next_event++;
    const std::string id = fmt::format("{}-{}", boot, n);
    std::string bytes = fmt::format("id: {}\ndata: {}\n\n", id, data);
    if (options.history > 0) {
      history.emplace_back(n, bytes);
      while (history.size() > options.history) history.pop_front();
    }
    for (auto& q : streams) q->push_back(bytes);
    cv.notify_all();
    return id;
  }

  // What a stream opened with `last` ("Last-Event-ID") begins with: the
  // events after it, or a reset when they are not all kept or the id is not
  // one of this server's. The caller holds `m`.
  std::deque<std::string> resume(const std::optional<std::string>& last) const {
    std::deque<std::string> out;
    if (!last) return out;
    const std::uint64_t newest = next_event - 1;
    std::optional<std::uint64_t> n;
    const auto dash = last->rfind('-');
    if (dash != std::string::npos && last->compare(0, dash, boot) == 0 && dash + 1 < last->size() &&
        last->size() - dash - 1 <= 19 &&
        std::all_of(last->begin() + static_cast<std::ptrdiff_t>(dash) + 1, last->end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      n = std::stoull(last->substr(dash + 1));
    const bool kept =
        n && *n <= newest && (*n == newest || (!history.empty() && history.front().first <= *n + 1));
    if (!kept) {
      // The root changed: a client drops everything it holds and reads anew.
      out.push_back(fmt::format(
          "id: {}-{}\ndata: {{\"kind\":\"fs\",\"op\":\"touch\",\"path\":\"/\",\"reset\":true}}\n\n", boot,
          newest));
      return out;
    }
    for (const auto& [k, bytes] : history)
      if (k > *n) out.push_back(bytes);
    return out;
  }

  void routes();
};

void QuorvantaServer::Impl::routes() {
  auto& svr = *server;

  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // A request with neither a length nor chunked coding has no body. httplib
    // would read one until the client hangs up, so it is given a length of 0
    // (and a marker that keeps the added length out of the record).
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      auto& headers = const_cast<httplib::Request&>(req).headers;
      headers.emplace("Content-Length", "0");
      headers.emplace(std::string(no_length_marker), "1");
    }
    // Every request is recorded as it arrives, except uploads, which are
    // recorded with their body once it has been read.
    if (!(req.method == "POST" && req.path == "/api/files/cat")) record(req, {}, 0);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Get("/about", [this](const httplib::Request& req, httplib::Response& res) {
    auto f = take_fault(req);
    if (before(req, f, res)) return;
    res.set_header("X-Powered-By", fmt::format("Quorvanta/{} (test server)", options.version));
    res.set_content("Quorvanta test server", "text/plain");
  });

  svr.Get("/api/files/ls", [this](const httplib::Request& req, httplib::Response& res) {
    auto f = take_fault(req);
    if (before(req, f, res) || !authorized(req, res)) return;
    auto dir = local(req.get_param_value("path"));
    std::error_code ec;
    if (!dir) {
      res.status = 400;
      return;
    }
    if (!fs::exists(*dir, ec)) {
      res.status = 404;
      return;
    }
    // A file has no listing: the request is wrong, the file is not gone.
    if (!fs::is_directory(*dir, ec)) {
      res.status = 400;
      res.set_content("not a folder", "text/plain");
      return;
    }
    const Access folder = access_of(*dir);
    if (!folder.read || !folder.search) {
      res.status = 403;
      return;
    }
    const bool changeable = folder.write && folder.search;
    nlohmann::json results = nlohmann::json::array();
    std::string base = req.get_param_value("path");
    if (base.empty() || base.back() != '/') base += '/';
    for (const auto& e : fs::directory_iterator(*dir, ec)) {
      if (e.path().filename().string().rfind(upload_prefix, 0) == 0) continue;
      const bool is_dir = e.is_directory(ec);
      const Access a = access_of(e.path());
      nlohmann::json entry = {
          {"name", e.path().filename().string()},
          {"path", base + e.path().filename().string()},
          {"time", static_cast<std::int64_t>(mtime_of(e.path())) * 1000},
          {"type", is_dir ? "directory" : "file"},
      };
      // A folder has no size of its own.
      if (!is_dir) entry["size"] = static_cast<std::int64_t>(e.file_size(ec));
      nlohmann::json meta = {{"can_read", is_dir ? a.read && a.search : a.read}};
      if (is_dir) {
        meta["can_create_file"] = a.write && a.search;
        meta["can_create_directory"] = a.write && a.search;
      } else {
        meta["can_upload"] = a.write;
      }
      // Renaming, moving and removing an entry change its folder.
      meta["can_rename"] = changeable;
      meta["can_move"] = changeable;
      meta["can_delete"] = changeable;
      entry["metadata"] = std::move(meta);
      results.push_back(std::move(entry));
    }
    auto body = std::make_shared<std::string>(nlohmann::json{{"status", "ok"}, {"results", results}}.dump());
    serve_body(
        res, body->size(), "application/json",
        [body](std::uint64_t offset, char* buf, std::size_t n) -> std::size_t {
          if (offset >= body->size()) return 0;
          return body->copy(buf, n, static_cast<std::size_t>(offset));
        },
        f);
  });

  svr.Get("/api/files/cat", [this](const httplib::Request& req, httplib::Response& res) {
    auto f = take_fault(req);
    if (before(req, f, res) || !authorized(req, res)) return;
    auto file = local(req.get_param_value("path"));
    std::error_code ec;
    if (!file || !fs::exists(*file, ec)) {
      res.status = 404;
      return;
    }
    if (fs::is_directory(*file, ec)) {
      res.set_header("Last-Modified", http_date(mtime_of(*file)));
      res.set_content("", "inode/directory");
      return;
    }
    if (!access_of(*file).read) {
      res.status = 403;
      return;
    }
    res.set_header("Last-Modified", http_date(mtime_of(*file)));
    if (req.get_param_value("thumbnail") == "true") {
      // A stand-in image: the PNG signature followed by the file's name.
      res.set_content("\x89PNG\r\n\x1a\n" + file->filename().string(), "image/png");
      return;
    }
    if (req.get_header_value("Accept").find(delta_type) != std::string::npos && req.method != "HEAD") {
      File old(std::fopen(file->c_str(), "rb"));
      File sig(std::tmpfile());
      if (!old || !sig || rs_sig_file(old.get(), sig.get(), 2048, 16, RS_MD4_SIG_MAGIC, nullptr) != RS_DONE) {
        res.status = 500;
        return;
      }
      res.set_content(slurp(sig.get()) + sha256_file(*file), std::string(delta_type));
      return;
    }
    const std::uint64_t size = fs::file_size(*file, ec);
    // A range is answered as HTTP servers do: its end clamped to the file,
    // 416 when it starts past the end. httplib would announce the range as
    // asked and then fall short, so it is kept out of this.
    std::uint64_t first = 0, length = size;
    if (auto range = byte_range(req.get_header_value("Range"), size)) {
      const_cast<httplib::Request&>(req).ranges.clear();
      if (!range->second) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
      }
      first = range->first;
      length = *range->second - first + 1;
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, *range->second, size));
    }
    if (length == 0) {
      res.set_content("", "application/octet-stream");
      return;
    }
    auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
    serve_body(
        res, length, "application/octet-stream",
        [in, first](std::uint64_t offset, char* buf, std::size_t n) -> std::size_t {
          in->clear();
          in->seekg(static_cast<std::streamoff>(first + offset));
          in->read(buf, static_cast<std::streamsize>(n));
          return static_cast<std::size_t>(in->gcount());
        },
        f);
  });

  svr.Options("/api/files/save", [this](const httplib::Request& req, httplib::Response& res) {
    auto f = take_fault(req);
    if (before(req, f, res) || !authorized(req, res)) return;
    res.set_header("Accept-Post", options.delta ? fmt::format("application/octet-stream, {}", delta_type)
                                                : std::string("application/octet-stream"));
    res.status = 204;
  });

  svr.Post("/api/files/cat", [this](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    auto f = take_fault(req);
    auto target = local(req.get_param_value("path"));
    // The body goes to a temporary file beside the target.
    fs::path tmp = options.root / fmt::format("{}{}.tmp", upload_prefix,
                                              std::hash<std::thread::id>{}(std::this_thread::get_id()));
    std::string kept;
    std::uint64_t size = 0;
    // A stalled answer or a hang-up leaves the body unread; any other answer
    // reads it, so that the connection stays usable.
    bool early = f && (f->stall || f->hang_up);
    bool complete = true;
    if (!early) {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      complete = reader([&](const char* data, std::size_t n) {
        out.write(data, static_cast<std::streamsize>(n));
        if (size + n <= record_limit) kept.append(data, n);
        size += n;
        return true;
      });
    }
    record(req, size <= record_limit ? kept : std::string(), size);
    std::error_code ec;
    if (!complete) {
      // The client gave up part-way: nothing of it may land.
      fs::remove(tmp, ec);
      res.status = 400;
      return;
    }
    if (before(req, f, res) || !authorized(req, res) || !target) {
      if (!target && res.status < 300) res.status = 400;
      fs::remove(tmp, ec);
      return;
    }
    std::lock_guard fs_lock(fs_mutex);
    auto refuse = [&](int status) {
      res.status = status;
      fs::remove(tmp, ec);
    };
    const bool delta = req.get_header_value("Content-Type") == delta_type;
    // A delta against another file applies to that file's content.
    std::optional<fs::path> source;
    if (delta && req.has_header("X-Copy-Source")) {
      source = local(req.get_header_value("X-Copy-Source"));
      if (!source) return refuse(400);
    }
    // What the request may not do comes first; its precondition is weighed
    // only for a request that could otherwise succeed.
    if (*target == options.root) return refuse(400);
    if (!fs::is_directory(target->parent_path(), ec)) return refuse(404);
    if (fs::is_directory(*target, ec)) return refuse(409);
    // A file the server may not write, or a new one in a folder it may not change.
    if (fs::exists(fs::symlink_status(*target, ec)) ? !access_of(*target).write
                                                    : !may_change_in(target->parent_path()))
      return refuse(403);
    if (source && fs::exists(*source, ec) && !access_of(*source).read) return refuse(403);
    if (req.has_header("If-Unmodified-Since")) {
      auto since = parse_http_date(req.get_header_value("If-Unmodified-Since"));
      if (!since) return refuse(400);
      // A delta against another file was computed on that file's content of
      // the given time; every other upload replaces the target's.
      const fs::path& guarded = source ? *source : *target;
      if (fs::exists(guarded, ec) && mtime_of(guarded) > *since) return refuse(412);
    }
    if (delta) {
      // rdiff delta followed by the SHA-256 of the result, applied to the
      // target or to the file named by X-Copy-Source.
      const fs::path basis = source ? *source : *target;
      fs::path patched = tmp;
      patched += ".new";
      bool ok = size > 32 && fs::is_regular_file(basis, ec);
      // The recorded copy of the body stops at 1 MiB: the digest comes from
      // the file.
      std::string digest(32, '\0');
      if (ok) {
        std::ifstream in(tmp, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(size - 32));
        ok = static_cast<bool>(in.read(digest.data(), 32));
      }
      if (ok) {
        fs::resize_file(tmp, size - 32, ec);
        File b(std::fopen(basis.c_str(), "rb")), d(std::fopen(tmp.c_str(), "rb")),
            n(std::fopen(patched.c_str(), "wb"));
        ok = b && d && n && rs_patch_file(b.get(), d.get(), n.get(), nullptr) == RS_DONE;
      }
      ok = ok && sha256_file(patched) == digest;
      fs::remove(tmp, ec);
      if (!ok) {
        fs::remove(patched, ec);
        res.status = 422;
        res.set_content("delta does not apply", "text/plain");
        return;
      }
      tmp = patched;
    }
    fs::rename(tmp, *target, ec);
    if (ec) return refuse(500);
    absorb(*target);
    change("save", req.get_param_value("path"), std::nullopt);
    if (f && f->hang_up_after_store) {
      hang_up(port, req.remote_port);
      res.status = 500;
      return;
    }
    res.set_header("Last-Modified", http_date(mtime_of(*target)));
    res.set_content("", "text/plain");
  });

  svr.Post("/api/files/mkdir", [this](const httplib::Request& req, httplib::Response& res) {
    auto f = take_fault(req);
    if (before(req, f, res) || !authorized(req, res)) return;
    auto dir = local(req.get_param_value("path"));
    std::error_code ec;
    std::lock_guard fs_lock(fs_mutex);
    if (!dir) {
      res.status = 400;
    } else if (fs::exists(fs::symlink_status(*dir, ec))) {
      res.status = 409;
    } else if (!fs::is_directory(dir->parent_path(), ec)) {
      res.status = 404;
    } else if (!may_change_in(dir->parent_path())) {
      res.status = 403;
    } else if (!fs::create_directory(*dir, ec)) {
      res.status = 500;
    } else {
      absorb(*dir);
      change("mkdir", req.get_param_value("path"), std::nullopt);
    }
  });

  svr.Post("/api/files/rm", [this](const httplib::Request& req, httplib::Response& res) {
    auto f = take_fault(req);
    if (before(req, f, res) || !authorized(req, res)) return;
    auto p = local(req.get_param_value("path"));
    std::error_code ec;
    std::lock_guard fs_lock(fs_mutex);
    if (!p || *p == options.root) {
      res.status = 400;
    } else if (!fs::exists(fs::symlink_status(*p, ec))) {
      res.status = 404;
    } else if (!may_change_in(p->parent_path())) {
      res.status = 403;
    } else {
      fs::remove_all(*p, ec);
      absorb(*p);
      if (ec)
        res.status = 500;
      else
        change("rm", req.get_param_value("path"), std::nullopt);
    }
  });

  svr.Post("/api/files/mv", [this](const httplib::Request& req, httplib::Response& res) {
    auto f = take_fault(req);
    if (before(req, f, res) || !authorized(req, res)) return;
    auto from = local(req.get_param_value("from"));
    auto to = local(req.get_param_value("to"));
    std::error_code ec;
    std::unique_lock fs_lock(fs_mutex);
    if (!from || !to || *from == options.root || *to == options.root) {
      res.status = 400;
    } else if (!fs::exists(fs::symlink_status(*from, ec))) {
      res.status = 404;  // only for a source that is not there
    } else if (!fs::is_directory(to->parent_path(), ec)) {
      // The destination folder is missing: the request conflicts with the
      // tree, the source is not lost.
      res.status = 409;
      res.set_content("no such destination folder", "text/plain");
    } else if (!may_change_in(from->parent_path()) || !may_change_in(to->parent_path())) {
      res.status = 403;
    } else if (fs::is_directory(fs::symlink_status(*to, ec))) {
      // A move never takes the place of a folder, not even an empty one
      // (which rename(2) would replace).
      res.status = 409;
      res.set_content("the destination is a folder", "text/plain");
    } else {
      fs::rename(*from, *to, ec);
      if (ec) {
        res.status = 409;  // such as a folder onto a file or into itself
      } else {
        absorb(*from);
        absorb(*to);
        change("mv", req.get_param_value("from"), req.get_param_value("to"));
        fs_lock.unlock();
        if (f && f->after_move) f->after_move();
        if (f && f->hang_up_after_store) {
          hang_up(port, req.remote_port);
          res.status = 500;
        }
      }
    }
  });

  svr.Get("/api/files/watch", [this](const httplib::Request& req, httplib::Response& res) {
    auto f = take_fault(req);
    if (before(req, f, res) || !authorized(req, res)) return;
    std::optional<std::string> last;
    if (auto id = req.get_header_value("Last-Event-ID"); !id.empty()) last = id;
    auto queue = std::make_shared<std::deque<std::string>>();
    {
      // The events a resuming client missed are queued with its registration,
      // so that none is lost or sent twice between the two.
      std::lock_guard lock(m);
      *queue = resume(last);
      streams.push_back(queue);
      ++open_streams;
    }
    res.set_header("Cache-Control", "no-cache");
    using Clock = std::chrono::steady_clock;
    auto last_write = std::make_shared<Clock::time_point>(Clock::now());
    std::uint64_t cuts_at_open;
    {
      std::lock_guard lock(m);
      cuts_at_open = cuts;
    }
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, queue, last_write, cuts_at_open](std::size_t, httplib::DataSink& sink) {
          const auto idle = options.keep_alive;
          std::unique_lock lock(m);
          if (cuts != cuts_at_open) return false;
          // A short wait at most: a client that has gone is only noticed on a write.
          auto until = Clock::now() + std::chrono::milliseconds(100);
          if (idle.count() > 0) until = std::min(until, *last_write + idle);
          cv.wait_until(lock, until, [&] { return stopping || cuts != cuts_at_open || !queue->empty(); });
          if (stopping || cuts != cuts_at_open) return false;
          // An idle stream carries a comment now and then, so that neither the
          // client's read limit nor a proxy ends it.
          if (queue->empty() && idle.count() > 0 && Clock::now() >= *last_write + idle)
            queue->push_back(": keep-alive\n\n");
          while (!queue->empty()) {
            std::string bytes = std::move(queue->front());
            queue->pop_front();
            lock.unlock();
            if (!sink.write(bytes.data(), bytes.size())) return false;
            *last_write = Clock::now();
            lock.lock();
          }
          return true;
        },
        [this, queue](bool) {
          std::lock_guard lock(m);
          std::erase(streams, queue);
          --open_streams;
        });
  });

  svr.Delete("/api/session", [this](const httplib::Request& req, httplib::Response& res) {
    auto f = take_fault(req);
    if (before(req, f, res) || !authorized(req, res)) return;
    std::lock_guard lock(m);
    token.clear();
    res.status = 204;
  });

  // The sign-in page: a form that, given the right user and password, sets the
  // session token in "auth", "auth1", ... cookies for "/api/" and leads on to
  // the page named by "next".
  svr.Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string next = req.get_param_value("next");
    std::string encoded;
    for (unsigned char c : next) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.')
        encoded.push_back(static_cast<char>(c));
      else
        encoded += fmt::format("%{:02X}", c);
    }
    res.set_content(fmt::format("<!doctype html><form method=\"post\" action=\"/login?next={}\">"
                                "<input name=\"user\"><input name=\"password\" type=\"password\">"
                                "<button>Sign in</button></form>",
                                encoded),
                    "text/html");
  });

  svr.Post("/login", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("user") != options.user || req.get_param_value("password") != options.password) {
      res.status = 401;
      res.set_content("wrong user or password", "text/plain");
      return;
    }
    std::string current;
    {
      std::lock_guard lock(m);
      if (token.empty()) token = options.token;
      current = token;
    }
    for (std::size_t i = 0, n = 0; i < current.size(); i += 8, ++n) {
      std::string name = n == 0 ? "auth" : fmt::format("auth{}", n);
      res.headers.emplace("Set-Cookie",
                          fmt::format("{}={}; Path=/api/; HttpOnly", name, current.substr(i, 8)));
    }
    std::string next = req.get_param_value("next");
    res.set_redirect(next.empty() ? "/api/session/token" : next, 303);
  });

  svr.Get("/api/session/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::string current;
    {
      std::lock_guard lock(m);
      current = token;
    }
    // Only a browser that went through the sign-in holds the cookies.
    if (current.empty() || req.get_header_value("Cookie").find("auth=") == std::string::npos) {
      res.status = 401;
      return;
    }
    res.set_content(fmt::format("<!doctype html><p>Your session token:</p><pre>{}</pre>", current),
                    "text/html");
  });
}

QuorvantaServer::QuorvantaServer(Options options) : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  im.options = std::move(options);
  im.token = im.options.token;
  if (im.options.tls) {
    im.server = std::make_unique<httplib::SSLServer>(im.options.tls->certificate.c_str(),
                                                     im.options.tls->key.c_str());
  } else {
    im.server = std::make_unique<httplib::Server>();
  }
  im.server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Answers go out as they are written: with Nagle's algorithm a small body
  // written after its headers waits for the client's delayed acknowledgement,
  // about 40 ms per request on a reused connection. (Linux hands the option
  // on from the listening socket to every connection it accepts.)
  im.server->set_tcp_nodelay(true);
  im.server->set_keep_alive_max_count(100000);
  im.server->set_keep_alive_timeout(im.options.idle_connection_limit.count());
  im.server->set_read_timeout(60, 0);
  im.server->set_write_timeout(60, 0);
  im.server->set_payload_max_length(std::numeric_limits<std::size_t>::max());
  im.routes();
  if (im.options.port == 0) {
    im.port = im.server->bind_to_any_port(im.options.host);
  } else {
    im.port = im.server->bind_to_port(im.options.host, im.options.port) ? im.options.port : -1;
  }
  if (im.port <= 0) throw std::runtime_error("the test server cannot listen");
  if (im.options.follow_folder)
    im.watch = std::make_unique<FolderWatch>(
        im.options.root, std::string(upload_prefix), im.fs_mutex, [&im](const FolderWatch::Change& c) {
          im.change(c.op, c.path, c.target ? std::optional<std::string_view>(*c.target) : std::nullopt);
        });
  im.thread = std::thread([&im] { im.server->listen_after_bind(); });
  while (!im.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

QuorvantaServer::~QuorvantaServer() { stop(); }

void QuorvantaServer::stop() {
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // No request runs any more: nothing absorbs into the watch.
  impl_->watch.reset();
}

void QuorvantaServer::wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

int QuorvantaServer::port() const { return impl_->port; }

std::string QuorvantaServer::url() const {
  return fmt::format("{}://{}:{}", impl_->options.tls ? "https" : "http", impl_->options.host, impl_->port);
}

const std::filesystem::path& QuorvantaServer::root() const { return impl_->options.root; }

std::vector<RecordedRequest> QuorvantaServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->recorded;
}

void QuorvantaServer::clear_requests() {
  std::lock_guard lock(impl_->m);
  impl_->recorded.clear();
}

void QuorvantaServer::inject(std::string method, std::string path, Fault fault) {
  std::lock_guard lock(impl_->m);
  impl_->faults[{std::move(method), std::move(path)}].push_back(std::move(fault));
}

void QuorvantaServer::clear_faults() {
  std::lock_guard lock(impl_->m);
  impl_->faults.clear();
}

void QuorvantaServer::outage(std::vector<Fault> faults) {
  std::lock_guard lock(impl_->m);
  impl_->outage = std::move(faults);
  impl_->outage_next = 0;
}

void QuorvantaServer::emit_raw(std::string bytes) { impl_->broadcast(bytes); }

std::string QuorvantaServer::emit_change(std::string_view op, std::string_view path,
                                         std::optional<std::string_view> target) {
  return impl_->change(op, path, target);
}

void QuorvantaServer::edit(const std::vector<std::filesystem::path>& touched, const std::function<void()>& change) {
  std::lock_guard fs_lock(impl_->fs_mutex);
  change();
  if (impl_->watch) impl_->watch->notice(touched);
}

void QuorvantaServer::cut_streams() {
  std::lock_guard lock(impl_->m);
  ++impl_->cuts;
  impl_->cv.notify_all();
}

int QuorvantaServer::open_streams() const {
  std::lock_guard lock(impl_->m);
  return impl_->open_streams;
}

TlsFiles make_self_signed(const std::filesystem::path& dir) {
  TlsFiles files{dir / "cert.pem", dir / "key.pem"};
  const std::string cmd = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout '{}' -out '{}' -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1",
      files.key.string(), files.certificate.string());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl cannot make a certificate");
  return files;
}

}  // namespace korvel_test
