// The in-process test server answers as a careful Quorvanta server does
// where the engine's tests lean on it: statuses that tell a lost source from
// a wrong request, permissions from the mode bits, folders without a size,
// change events for another client's edits, an idle change stream that stays
// open, resuming after "Last-Event-ID", bodiless requests answered at once
// and no Nagle stall on a reused connection.

#include "support/quorvanta_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "korvel_core/remote/quorvanta.hpp"
#include "korvel_core/remote/quorvanta/watch_stream.hpp"
#include "support/print_error.hpp"
#include "support/run.hpp"
#include "support/streams.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using korvel_core::remote::error::Error;
using korvel_core::remote::quorvanta::Quorvanta;
using korvel_core::remote::quorvanta::WatchMessage;
using korvel_core::remote::quorvanta::WatchStream;
using korvel_test::QuorvantaServer;
using korvel_test::run;
using Clock = std::chrono::steady_clock;
namespace err = korvel_core::remote::error;
namespace fs = std::filesystem;

Quorvanta client_of(const QuorvantaServer& server, korvel_core::remote::http::Limits limits = {}) {
  auto c = Quorvanta::make(server.url(), "test-token", false, limits);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

WatchMessage fs_change(std::string op, std::string path, std::optional<std::string> target = {}) {
  return {"fs", std::move(op), std::move(path), std::move(target)};
}

// The next event that carries an id or a message (keep-alive comments make
// empty ones), or none when the stream failed or ended.
std::optional<korvel_core::remote::quorvanta::WatchEvent> next_event(WatchStream& stream) {
  for (;;) {
    auto e = run(stream.next());
    if (!e) {
      ADD_FAILURE() << "the stream failed: " << e.error().to_string();
      return std::nullopt;
    }
    if (!*e) {
      ADD_FAILURE() << "the stream ended";
      return std::nullopt;
    }
    if ((*e)->id || (*e)->message) return **e;
  }
}

std::optional<WatchMessage> next_change(WatchStream& stream) {
  auto e = next_event(stream);
  if (!e) return std::nullopt;
  EXPECT_TRUE(e->message) << "an event without a change";
  return e->message;
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server(QuorvantaServer::Options{.root = dir.path()}) {}
  korvel_test::TempDir dir;
  QuorvantaServer server;
};

// A move into a folder that is not there conflicts with the tree; only a
// missing source is "not found", which the engine reads as a lost source.
// A listing of a file is a wrong request, not a missing folder.
TEST_F(ServerTest, StatusesTellAWrongRequestFromAMissingPath) {
  korvel_test::write_file(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "empty");
  auto c = client_of(server);
  struct Case {
    const char* what;
    Error expected;
    korvel_core::Expected<void, Error> got;  // what the client made of the answer
  };
  const Case cases[] = {
      {"move into a missing folder", Error(korvel_core::remote::error::Api{"unexpected status 409 Conflict", 409u}),
       run(c.mv("/file", "/nowhere/file"))},
      {"move into a file", Error(korvel_core::remote::error::Api{"unexpected status 409 Conflict", 409u}), run(c.mv("/folder/", "/file/sub/"))},
      {"move onto an empty folder", Error(korvel_core::remote::error::Api{"unexpected status 409 Conflict", 409u}),
       run(c.mv("/folder/", "/empty/"))},
      {"move of a missing source", err::NotFound{}, run(c.mv("/missing", "/folder/missing"))},
      {"folder made twice", Error(korvel_core::remote::error::Api{"unexpected status 409 Conflict", 409u}), run(c.mkdir("/folder/"))},
      {"folder in a missing folder", err::NotFound{}, run(c.mkdir("/nowhere/sub/"))},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.got) << k.what;
    EXPECT_EQ(k.got.error(), k.expected) << k.what << ": " << k.got.error().to_string();
  }
  EXPECT_EQ(korvel_test::read_file(dir / "file"), "x");

  auto of_file = run(c.ls("/file"));
  ASSERT_FALSE(of_file);
  EXPECT_EQ(of_file.error(), Error(korvel_core::remote::error::Api{"unexpected status 400 Bad Request", 400u}));
  EXPECT_EQ(run(c.ls("/missing/")).error(), Error(err::NotFound{}));
  // A save into a missing folder is "not found": the engine makes the folders and tries again.
  EXPECT_EQ(run(c.save("/nowhere/f", korvel_test::memory_stream("x"), std::nullopt)).error(),
            Error(err::NotFound{}));
  auto onto_folder = run(c.save("/folder", korvel_test::memory_stream("x"), std::nullopt));
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error(), Error(korvel_core::remote::error::Api{"unexpected status 409 Conflict", 409u}));
}

// The mode bits of the served folder decide what the server may do, and the
// listing says so; root's power to write anyway is not used.
TEST_F(ServerTest, PermissionsFollowTheModeBits) {
  fs::create_directories(dir / "open");
  fs::create_directories(dir / "locked");
  korvel_test::write_file(dir / "open" / "ro.txt", "server copy");
  korvel_test::write_file(dir / "open" / "rw.txt", "writable");
  korvel_test::write_file(dir / "open" / "secret", "hidden");
  korvel_test::write_file(dir / "locked" / "inside", "kept");
  fs::permissions(dir / "open" / "ro.txt",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir / "open" / "secret", fs::perms::owner_write);
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  struct Restore {
    fs::path locked;
    ~Restore() { fs::permissions(locked, fs::perms::owner_all); }
  } restore{dir / "locked"};

  auto c = client_of(server);
  auto top = run(c.ls("/"));
  ASSERT_TRUE(top) << top.error().to_string();
  for (const auto& e : *top) {
    EXPECT_TRUE(e.is_dir) << e.name;
    EXPECT_EQ(e.can_write, e.name == "open") << e.name;  // files may be made in it
    EXPECT_TRUE(e.can_read && e.can_rename && e.can_move && e.can_delete) << e.name;
  }
  auto open = run(c.ls("/open/"));
  ASSERT_TRUE(open) << open.error().to_string();
  ASSERT_EQ(open->size(), 3u);
  for (const auto& e : *open) {
    EXPECT_EQ(e.can_write, e.name != "ro.txt") << e.name;
    EXPECT_EQ(e.can_read, e.name != "secret") << e.name;
  }
  auto locked = run(c.ls("/locked/"));
  ASSERT_TRUE(locked) << locked.error().to_string();
  ASSERT_EQ(locked->size(), 1u);
  EXPECT_FALSE(locked->front().can_delete || locked->front().can_rename || locked->front().can_move);
  EXPECT_TRUE(locked->front().can_write);

  const Error denied = err::PermissionDenied{};
  // Refused before its precondition is weighed: a stale base would be 412 on
  // a writable file.
  const auto stale = std::chrono::system_clock::from_time_t(0);
  EXPECT_EQ(run(c.save("/open/ro.txt", korvel_test::memory_stream("mine"), std::nullopt)).error(), denied);
  EXPECT_EQ(run(c.save("/open/ro.txt", korvel_test::memory_stream("mine"), stale)).error(), denied);
  EXPECT_EQ(run(c.save("/open/rw.txt", korvel_test::memory_stream("mine"), stale)).error(),
            Error(err::PreconditionFailed{}));
  korvel_core::remote::stream::Bytes delta{'r', 's', 2, '6', 0};
  EXPECT_EQ(run(c.save_delta("/open/ro.txt", korvel_test::memory_stream(std::string(delta.begin(), delta.end())), stale, std::nullopt)).error(), denied);
  EXPECT_EQ(korvel_test::read_file(dir / "open" / "ro.txt"), "server copy");
  EXPECT_EQ(run(c.cat("/open/secret")).error(), denied);
  EXPECT_EQ(run(c.save("/locked/new", korvel_test::memory_stream("n"), std::nullopt)).error(), denied);
  EXPECT_EQ(run(c.mkdir("/locked/sub/")).error(), denied);
  EXPECT_EQ(run(c.rm("/locked/inside")).error(), denied);
  EXPECT_EQ(run(c.mv("/locked/inside", "/open/inside")).error(), denied);
  EXPECT_EQ(run(c.mv("/open/rw.txt", "/locked/rw.txt")).error(), denied);
  EXPECT_EQ(korvel_test::read_file(dir / "locked" / "inside"), "kept");
  EXPECT_FALSE(fs::exists(dir / "locked" / "new"));
  // A writable file in a writable folder takes the save.
  EXPECT_TRUE(run(c.save("/open/rw.txt", korvel_test::memory_stream("mine"), std::nullopt)));
}

// A folder has no size of its own: its entry carries none, where a file's
// carries its length (0 included).
TEST_F(ServerTest, FolderEntriesCarryNoSize) {
  fs::create_directory(dir / "sub");
  korvel_test::write_file(dir / "empty", "");
  korvel_test::write_file(dir / "five", "12345");
  httplib::Client raw("127.0.0.1", server.port());
  auto res = raw.Get("/api/files/ls?path=%2F", {{"Authorization", "Bearer test-token"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto body = nlohmann::json::parse(res->body);
  std::set<std::string> seen;
  for (const auto& e : body.at("results")) {
    const std::string name = e.at("name");
    seen.insert(name);
    if (name == "sub") {
      EXPECT_FALSE(e.contains("size")) << e.dump();
      EXPECT_TRUE(e.at("metadata").contains("can_create_file")) << e.dump();
      EXPECT_FALSE(e.at("metadata").contains("can_upload")) << e.dump();
    } else {
      EXPECT_EQ(e.at("size"), name == "five" ? 5 : 0) << e.dump();
      EXPECT_TRUE(e.at("metadata").contains("can_upload")) << e.dump();
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"sub", "empty", "five"}));
}

// A raw exchange on a fresh connection: the answer's status line, or an
// empty text when none came within `limit`.
std::string status_line(int port, const std::string& request, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    const auto until = Clock::now() + limit;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto end = got.find("\r\n");
  return end == std::string::npos ? std::string() : got.substr(0, end);
}

// A request with neither Content-Length nor chunked coding has no body: it is
// answered at once, not when the client gives up on the connection.
TEST_F(ServerTest, BodilessRequestsWithoutALengthAreAnsweredAtOnce) {
  struct Case {
    std::string request_line;
    std::string status;
  };
  const Case cases[] = {
      {"POST /api/files/mkdir?path=%2Fmade%2F HTTP/1.1", "HTTP/1.1 200 OK"},
      {"PUT /api/files/cat?path=%2Fx HTTP/1.1", "HTTP/1.1 404 Not Found"},
      {"DELETE /api/session HTTP/1.1", "HTTP/1.1 204 No Content"},
  };
  for (const auto& k : cases) {
    server.clear_requests();
    const std::string request =
        k.request_line + "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer test-token\r\n\r\n";
    // The connection stays open: an answer that needs the client to hang up never comes.
    EXPECT_EQ(status_line(server.port(), request, 10s), k.status) << k.request_line;
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_FALSE(recorded[0].header("Content-Length")) << "the record shows the request as sent";
  }
  EXPECT_TRUE(fs::is_directory(dir / "made"));
}

// Nagle's algorithm would hold each small answer body, written after its
// headers, until the client's delayed acknowledgement: about 40 ms for every
// request after the first on a reused connection. Without it the answers of
// a loaded machine come within a few milliseconds, at least most of them.
TEST_F(ServerTest, SmallAnswersOnAReusedConnectionAreNotHeldBack) {
  korvel_test::write_file(dir / "f", "x");
  auto c = client_of(server);
  ASSERT_TRUE(run(c.ls("/")));  // opens the connection
  constexpr int requests = 20;
  int quick = 0;
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    ASSERT_TRUE(run(c.ls("/")));
    if (Clock::now() - start < 30ms) ++quick;
  }
  std::set<int> ports;
  for (const auto& r : server.requests()) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u) << "one reused connection";
  EXPECT_GE(quick, requests / 2) << "answers held back on a reused connection";
}

// Edits made directly in the served folder (another client's) come as the
// same events as the server's own changes; a change made through the server
// comes once.
TEST_F(ServerTest, DirectEditsAreChangeEvents) {
  korvel_test::TempDir outside;  // files are written here and then moved in whole
  auto place = [&](const std::string& content, const fs::path& to) {
    korvel_test::write_file(outside / "staged", content);
    fs::rename(outside / "staged", to);
  };
  auto c = client_of(server);
  auto stream = run(c.watch(std::nullopt));
  ASSERT_TRUE(stream) << stream.error().to_string();

  place("one", dir / "notes.txt");
  EXPECT_EQ(next_change(*stream), fs_change("save", "/notes.txt"));
  fs::create_directory(dir / "photos");
  EXPECT_EQ(next_change(*stream), fs_change("mkdir", "/photos/"));
  place("jpeg", dir / "photos" / "a.jpg");  // in a folder that is new to the server
  EXPECT_EQ(next_change(*stream), fs_change("save", "/photos/a.jpg"));
  fs::rename(dir / "notes.txt", dir / "photos" / "notes.txt");
  EXPECT_EQ(next_change(*stream), fs_change("mv", "/notes.txt", "/photos/notes.txt"));
  fs::permissions(dir / "photos" / "a.jpg", fs::perms::owner_read);
  EXPECT_EQ(next_change(*stream), fs_change("touch", "/photos/a.jpg"));
  place("two", dir / "photos" / "notes.txt");
  EXPECT_EQ(next_change(*stream), fs_change("save", "/photos/notes.txt"));
  fs::rename(dir / "photos", dir / "pictures");
  EXPECT_EQ(next_change(*stream), fs_change("mv", "/photos/", "/pictures/"));
  place("three", dir / "pictures" / "b.jpg");  // the moved folder is still followed
  EXPECT_EQ(next_change(*stream), fs_change("save", "/pictures/b.jpg"));
  fs::rename(dir / "pictures", outside / "pictures");  // gone from the server, all at once
  EXPECT_EQ(next_change(*stream), fs_change("rm", "/pictures/"));

  // Through the server: one event each, none again from the folder.
  ASSERT_TRUE(run(c.mkdir("/shared/")));
  ASSERT_TRUE(run(c.save("/shared/doc", korvel_test::memory_stream("d"), std::nullopt)));
  ASSERT_TRUE(run(c.mv("/shared/doc", "/shared/doc2")));
  ASSERT_TRUE(run(c.rm("/shared/")));
  place("m", dir / "marker");
  EXPECT_EQ(next_change(*stream), fs_change("mkdir", "/shared/"));
  EXPECT_EQ(next_change(*stream), fs_change("save", "/shared/doc"));
  EXPECT_EQ(next_change(*stream), fs_change("mv", "/shared/doc", "/shared/doc2"));
  EXPECT_EQ(next_change(*stream), fs_change("rm", "/shared/"));
  EXPECT_EQ(next_change(*stream), fs_change("save", "/marker"));
  server.emit_change("touch", "/sentinel");
  EXPECT_EQ(next_change(*stream), fs_change("touch", "/sentinel"));

  // Written in place, as an editor without a temporary file does.
  {
    std::ofstream out(dir / "marker", std::ios::app);
    out << " more";
  }
  EXPECT_EQ(next_change(*stream), fs_change("save", "/marker"));
  fs::remove(dir / "marker");
  EXPECT_EQ(next_change(*stream), fs_change("rm", "/marker"));
}

// Another client's edit made under the server's folder lock is reported
// before the server changes anything else, even when the server's own next
// change, at once, is to the same file; and only once.
TEST_F(ServerTest, AnEditUnderTheFolderLockIsReportedAtOnceAndOnce) {
  auto c = client_of(server);
  auto stream = run(c.watch(std::nullopt));
  ASSERT_TRUE(stream) << stream.error().to_string();

  server.edit({dir / "doc"}, [&] { korvel_test::write_file(dir / "doc", "theirs"); });
  ASSERT_TRUE(run(c.save("/doc", korvel_test::memory_stream("ours"), std::nullopt)));
  server.edit({dir / "doc", dir / "moved"}, [&] { fs::rename(dir / "doc", dir / "moved"); });
  ASSERT_TRUE(run(c.rm("/moved")));
  // Enough sentinels that a missing report shifts the rest instead of
  // leaving the reads waiting.
  constexpr int sentinels = 4;
  for (int i = 0; i < sentinels; ++i) server.emit_change("touch", "/sentinel");
  EXPECT_EQ(next_change(*stream), fs_change("save", "/doc"));
  EXPECT_EQ(next_change(*stream), fs_change("save", "/doc"));
  EXPECT_EQ(next_change(*stream), fs_change("mv", "/doc", "/moved"));
  EXPECT_EQ(next_change(*stream), fs_change("rm", "/moved"));
  for (int i = 0; i < sentinels; ++i) EXPECT_EQ(next_change(*stream), fs_change("touch", "/sentinel"));
  // Nothing of the edits comes again from the folder itself before this.
  korvel_test::write_file(dir / "marker", "m");
  EXPECT_EQ(next_change(*stream), fs_change("save", "/marker"));
}

// An idle change stream carries comments often enough that a client with a
// read limit shorter than the silence keeps it.
TEST(ServerStream, AnIdleStreamCarriesKeepAliveComments) {
  korvel_test::TempDir dir;
  QuorvantaServer server({.root = dir.path(), .keep_alive = 100ms});
  auto c = client_of(server, {.connect = 10s, .read = 1500ms});
  auto stream = run(c.watch(std::nullopt));
  ASSERT_TRUE(stream) << stream.error().to_string();
  const auto start = Clock::now();
  int comments = 0;
  while (Clock::now() - start < 4500ms) {
    auto e = run(stream->next());
    ASSERT_TRUE(e) << "after " << comments << " comments: " << e.error().to_string();
    ASSERT_TRUE(*e) << "the stream ended";
    EXPECT_EQ(**e, korvel_core::remote::quorvanta::WatchEvent{}) << "a comment is an empty event";
    ++comments;
  }
  EXPECT_GE(comments, 3);
  server.emit_change("save", "/after");
  EXPECT_EQ(next_change(*stream), fs_change("save", "/after"));
}

// A client that comes back with the id of the last event it saw gets the
// events after it. When they are no longer all kept, or the id is not one of
// this server's, it gets a reset instead: one event that changes the root,
// which drops everything the client holds, with the newest id to resume from.
TEST(ServerStream, ResumesAfterTheLastEventIdOrResets) {
  korvel_test::TempDir dir;
  QuorvantaServer server({.root = dir.path(), .keep_alive = 0ms, .history = 3});
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) ids.push_back(server.emit_change("save", "/f" + std::to_string(i)));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  auto c = client_of(server);

  // Events 4 and 5 are kept, after event 3 or after event 4.
  for (int after : {2, 3}) {
    auto resumed = run(c.watch(ids[after]));
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    for (int i = after + 1; i < 5; ++i) {
      auto e = next_event(*resumed);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->id, ids[i]);
      EXPECT_EQ(e->message, fs_change("save", "/f" + std::to_string(i + 1)));
    }
  }
  // Nothing missed: the stream goes on with what comes next.
  auto current = run(c.watch(ids[4]));
  ASSERT_TRUE(current);
  ids.push_back(server.emit_change("rm", "/f6"));
  auto live = next_event(*current);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->id, ids[5]);
  EXPECT_EQ(live->message, fs_change("rm", "/f6"));

  korvel_test::TempDir other_dir;
  QuorvantaServer other({.root = other_dir.path()});
  const std::string foreign = other.emit_change("save", "/x");
  std::string ahead = ids[5];
  ahead.replace(ahead.rfind('-') + 1, std::string::npos, "99");
  struct Case {
    const char* what;
    std::string last;
  };
  const Case cases[] = {
      {"older than the history", ids[1]},
      {"an id of another server", foreign},
      {"an id this server never gave", ahead},
      {"not an id at all", "garbage"},
  };
  for (const auto& k : cases) {
    auto reset = run(c.watch(k.last));
    ASSERT_TRUE(reset) << k.what;
    auto e = next_event(*reset);
    ASSERT_TRUE(e) << k.what;
    EXPECT_EQ(e->id, ids[5]) << k.what;
    EXPECT_EQ(e->message, fs_change("touch", "/")) << k.what;
    // And from there on, only what comes next.
    auto after_reset = run(c.watch(*e->id));
    ASSERT_TRUE(after_reset);
    const std::string id = server.emit_change("save", std::string("/") + k.what);
    auto next = next_event(*after_reset);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, id);
    ids[5] = id;
  }
  // Without an id the stream starts with what comes next.
  auto fresh = run(c.watch(std::nullopt));
  ASSERT_TRUE(fresh);
  const std::string newest = server.emit_change("save", "/new");
  auto first = next_event(*fresh);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, newest);
}

}  // namespace
