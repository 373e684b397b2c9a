// The SFTP client against OpenSSH's sftp-server: the extensions it finds in
// the version answer, requests and their exact failures, pipelined reading
// and writing, and many requests in flight from coroutines and blocking
// threads at once, each getting its own answer.

#include "korvel_core/remote/sftp/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "korvel_core/remote/sftp/transfer.hpp"
#include "support/print_error.hpp"
#include "support/random_bytes.hpp"
#include "support/run.hpp"
#include "support/sshd_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace packets = korvel_core::remote::sftp::packets;
namespace err = korvel_core::remote::error;
using korvel_core::remote::error::Error;
using korvel_core::remote::sftp::Client;
using korvel_core::remote::sftp::FileReader;
using korvel_core::remote::sftp::FileWriter;
using korvel_core::remote::sftp::Outcome;
using korvel_core::remote::sftp::Target;
using korvel_core::remote::sftp::Task;
using korvel_test::run;
using korvel_test::random_bytes;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.prepare_client(home_ / ".ssh");
    auto made = run(Client::connect(Target{server_.host(), server_.port(), korvel_test::login_name(), home_ / ".ssh"}));
    ASSERT_TRUE(made) << made.error().to_string();
    client_ = *made;
  }

  fs::path file(const std::string& name) const { return server_.files() / name; }

  korvel_test::Sshd server_;
  korvel_test::TempDir home_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, FindsTheExtensionsOfTheVersionAnswer) {
  const auto& ext = client_->extensions();
  EXPECT_TRUE(ext.posix_rename);
  EXPECT_TRUE(ext.fsync);
  ASSERT_TRUE(ext.limits);
  EXPECT_GT(ext.limits->max_read, 0u);
  EXPECT_GT(ext.limits->max_write, 0u);
  EXPECT_GE(ext.all.size(), 3u);
  EXPECT_EQ(client_->read_size(), std::min<std::uint64_t>(256 * 1024, ext.limits->max_read));
  EXPECT_EQ(client_->write_size(), std::min<std::uint64_t>(256 * 1024, ext.limits->max_write));
}

TEST_F(ClientTest, WritesAndReadsAFileWithManyRequestsInFlight) {
  const auto content = random_bytes((5u << 20) + 123, 1);
  auto handle = run(client_->open("big.korvel.tmp", packets::open_flags::write | packets::open_flags::create |
                                                        packets::open_flags::truncate));
  ASSERT_TRUE(handle) << handle.error().to_string();
  {
    FileWriter writer(client_, *handle);
    // Pieces of odd sizes, as a body stream hands them out.
    auto written = run([&]() -> Task<Outcome<void>> {
      std::size_t at = 0, piece = 1;
      while (at < content.size()) {
        const auto n = std::min(piece, content.size() - at);
        auto ok = co_await writer.write(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()) + at, n));
        if (!ok) co_return ok;
        at += n;
        piece = piece * 3 % 9000 + 1;
      }
      co_return co_await writer.finish();
    }());
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(writer.written(), content.size());
  }
  ASSERT_TRUE(run(client_->close(*handle)));
  EXPECT_EQ(korvel_test::read_file(file("big.korvel.tmp")), content);
  EXPECT_NE(server_.sftp_log().find("open \"big.korvel.tmp\" flags WRITE,CREATE,TRUNCATE mode 0666"),
            std::string::npos)
      << server_.sftp_log();

  auto reading = run(client_->open("big.korvel.tmp", packets::open_flags::read));
  ASSERT_TRUE(reading);
  FileReader reader(client_, *reading);
  auto back = run([&]() -> Task<Outcome<std::string>> {
    std::string all;
    for (;;) {
      auto chunk = co_await reader.next();
      if (!chunk) co_return korvel_core::unexpected(chunk.error());
      if (!*chunk) co_return all;
      all.append((*chunk)->begin(), (*chunk)->end());
    }
  }());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->size(), content.size());
  EXPECT_TRUE(*back == content);
  EXPECT_TRUE(run(reader.next())->has_value() == false);
  client_->close_later(*reading);
}

TEST_F(ClientTest, RequestsAndTheirFailures) {
  korvel_test::write_file(file("a.txt"), "hello");
  ::symlink("a.txt", file("link").c_str());

  auto st = run(client_->stat("a.txt"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 5u);
  EXPECT_EQ(*st->permissions & packets::type_mask, 0100000u);
  ASSERT_TRUE(st->times);
  EXPECT_EQ(run(client_->stat("link"))->size, 5u);
  EXPECT_EQ(*run(client_->lstat("link"))->permissions & packets::type_mask, packets::type_link);
  EXPECT_EQ(run(client_->stat("missing")).error(), Error(err::NotFound{}));

  // The folder gets the server's own mode: the request asks for none.
  ASSERT_TRUE(run(client_->mkdir("d")));
  EXPECT_TRUE(fs::is_directory(file("d")));
  EXPECT_NE(server_.sftp_log().find("mkdir name \"d\" mode 0777"), std::string::npos) << server_.sftp_log();
  // A failure status other than 2 and 3 keeps the server's message as sent.
  EXPECT_EQ(run(client_->mkdir("d")).error(), Error::api("sftp: Failure"));
  EXPECT_EQ(run(client_->mkdir("no/such/parent")).error(), Error(err::NotFound{}));

  auto entries = run(client_->read_dir("."));
  ASSERT_TRUE(entries);
  std::set<std::string> names;
  for (const auto& e : *entries) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt", "link", "d"}));
  EXPECT_EQ(run(client_->read_dir("missing")).error(), Error(err::NotFound{}));

  auto handle = run(client_->open("a.txt", packets::open_flags::read));
  ASSERT_TRUE(handle);
  EXPECT_EQ(run(client_->fstat(*handle))->size, 5u);
  auto data = run(client_->read(*handle, 1, 100));
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), "ello");
  EXPECT_TRUE(run(client_->read(*handle, 5, 100))->empty());
  EXPECT_TRUE(run(client_->fsync(*handle)));
  EXPECT_TRUE(run(client_->close(*handle)));
  EXPECT_FALSE(run(client_->close(*handle)));

  korvel_test::write_file(file("b.txt"), "other");
  // Plain RENAME does not replace an existing target on OpenSSH; the
  // extension does.
  EXPECT_EQ(run(client_->rename("b.txt", "a.txt")).error(), Error::api("sftp: Failure"));
  EXPECT_TRUE(run(client_->posix_rename("b.txt", "a.txt")));
  EXPECT_EQ(korvel_test::read_file(file("a.txt")), "other");
  EXPECT_TRUE(run(client_->rename("a.txt", "c.txt")));
  EXPECT_EQ(run(client_->rename("a.txt", "c.txt")).error(), Error(err::NotFound{}));

  EXPECT_TRUE(run(client_->remove("c.txt")));
  EXPECT_EQ(run(client_->remove("c.txt")).error(), Error(err::NotFound{}));
  EXPECT_TRUE(run(client_->rmdir("d")));
  EXPECT_FALSE(fs::exists(file("d")));

  // The server signs in as the test user: a folder only root may enter.
  fs::create_directory(file("locked"));
  fs::permissions(file("locked"), fs::perms::owner_all);
  EXPECT_EQ(run(client_->read_dir("locked")).error(), Error(err::PermissionDenied{}));
}

// Each request waits for its answer, so a small one must leave at once: with
// the socket's coalescing on, a request written while the previous one is
// still unacknowledged waits for the server's delayed acknowledgement, and
// a small upload of six requests took a quarter of a second.
TEST_F(ClientTest, TheConnectionSendsSmallPacketsWithoutDelay) {
  std::vector<int> to_server;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == server_.port())
      to_server.push_back(fd);
  }
  ASSERT_EQ(to_server.size(), 1u);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(to_server[0], IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
}

// Sign-out's end of a session: the disconnect is handed to the connection's
// thread, which says goodbye to the server and ends; once it has ended there
// is nothing to hand it to.
TEST_F(ClientTest, DisconnectEndsTheConnection) {
  ASSERT_TRUE(client_->connection().disconnect());
  ASSERT_TRUE(server_.wait_for_log("Received disconnect from")) << server_.log();
  for (int i = 0; i < 500 && !client_->closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(client_->closed());
  auto again = client_->connection().disconnect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string().rfind("api error: ssh: ", 0), 0u);
  auto late = run(client_->stat("."));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string().rfind("api error: sftp: ", 0), 0u);
}

// Requests from several coroutines on a pool and from blocking threads, all
// in flight together on the one session: every caller gets the answer to its
// own request.
TEST_F(ClientTest, MatchesAnswersToRequests) {
  constexpr int files = 40;
  for (int i = 0; i < files; ++i) korvel_test::write_file(file(fmt::format("f{}", i)), std::string(i * 7, 'x'));
  asio::thread_pool pool(4);
  std::vector<std::future<int>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(asio::co_spawn(
        pool,
        [this, t]() -> Task<int> {
          int wrong = 0;
          for (int round = 0; round < 10; ++round)
            for (int i = t % 3; i < files; i += 3) {
              // Named: g++ 12 destroys temporaries of a co_await expression twice.
              const std::string path = "f" + std::to_string(i);
              auto st = co_await client_->stat(path);
              if (!st || st->size != std::uint64_t(i * 7)) ++wrong;
            }
          co_return wrong;
        },
        asio::use_future));
  }
  std::vector<std::thread> blocking;
  std::atomic<int> blocking_wrong{0};
  for (int t = 0; t < 4; ++t) {
    blocking.emplace_back([&, t] {
      for (int i = t; i < files; i += 4) {
        const std::string path = fmt::format("f{}", i);
        auto call = client_->start([&](std::uint32_t id) { return packets::path_request(packets::Type::Stat, id, path); });
        auto reply = call.wait();
        const auto* attrs = reply ? std::get_if<packets::AttrsReply>(&*reply) : nullptr;
        if (!attrs || attrs->attrs.size != std::uint64_t(i * 7)) ++blocking_wrong;
      }
    });
  }
  for (auto& t : blocking) t.join();
  for (auto& t : tasks) EXPECT_EQ(t.get(), 0);
  EXPECT_EQ(blocking_wrong, 0);
  pool.join();
}

}  // namespace
