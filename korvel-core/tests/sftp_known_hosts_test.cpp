// The known-hosts lookup and the host-key verdict, over files written the
// way OpenSSH writes them (keys from ssh-keygen, hashed names from
// `ssh-keygen -H`). The end-to-end refusals against a real server are in
// sftp_connection_test.

#include "korvel_core/remote/sftp/known_hosts.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>

#include "korvel_core/remote/sftp/address.hpp"
#include "korvel_core/remote/sftp/verifier.hpp"
#include "support/sshd_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

namespace kh = korvel_core::remote::sftp::known_hosts;
using korvel_core::remote::sftp::HostKey;
using korvel_core::remote::sftp::Verdict;
using korvel_core::remote::sftp::Verifier;
using Bytes = std::vector<std::uint8_t>;

// "type base64 comment" to the key's wire form.
Bytes blob_of(const std::string& line) {
  // Takes the second space-separated field as the base64 key. EVP_DecodeBlock counts padding as
  // output bytes, so the size drops by one for each trailing '='. For example, "AA==" yields 3
  // decoded bytes minus 2, giving 1.
  const auto first = line.find(' ');
  auto b64 = line.substr(first + 1);
  b64 = b64.substr(0, b64.find(' '));
  // Sized to the base64 length, which is always more than the at most 3 bytes per 4 characters
  // that decoding writes.
  Bytes out(b64.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  EXPECT_GE(n, 0);
  std::size_t size = static_cast<std::size_t>(n);
  for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

// The key text of a public key line: "type base64".
std::string key_text(const std::string& line) {
  // Cuts before the second space, dropping a comment. Without a comment, find returns npos and
  // substr keeps the whole line.
  const auto second = line.find(' ', line.find(' ') + 1);
  return line.substr(0, second);
}

// Keys made once for the whole file.
class Keys : public ::testing::Test {
 protected:
  // Three keys are made per suite and shared by every test. server_ and other_ are both ed25519
  // and differ only in their key bytes, which makes a Changed case; ecdsa_ differs in type. dir_
  // is heap-held so the folder lives until TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new korvel_test::TempDir;
    server_ = korvel_test::make_key(*dir_ / "server", "ed25519");
    other_ = korvel_test::make_key(*dir_ / "other", "ed25519");
    ecdsa_ = korvel_test::make_key(*dir_ / "ecdsa", "ecdsa");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Replaces every placeholder occurrence, restarting the search from the start after each one.
  // The loop ends because base64 key text never contains '{'.
  static std::string fill(std::string text) {
    const std::map<std::string, std::string> values = {
        {"{key}", key_text(server_)}, {"{other}", key_text(other_)}, {"{ecdsa}", key_text(ecdsa_)}};
    for (const auto& [name, value] : values)
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), value);
    return text;
  }

  static inline korvel_test::TempDir* dir_ = nullptr;
  static inline std::string server_, other_, ecdsa_;
};

TEST_F(Keys, LooksHostsUpByTheRulesOfTheFormat) {
  struct Case {
    const char* name;
    std::string file;
    std::string host;
    kh::Answer expected;
  };
  using A = kh::Answer;
  // Rules the table fixes: a bare name means port 22, otherwise [host]:port. Any matching line
  // with the same key type and other bytes gives Changed, even beside the right key. Another type
  // alone gives NotListed. Marker lines are skipped. Wildcards and '!' are compared literally, and
  // letter case matters. An undecodable key on a matching line, or invalid UTF-8 anywhere, gives
  // Failed.
  const Case cases[] = {
      {"plain", "127.0.0.1 {key}\n", "127.0.0.1", A::Listed},
      {"with a comment after the key", "127.0.0.1 {key} me@laptop\n", "127.0.0.1", A::Listed},
      {"no final newline", "127.0.0.1 {key}", "127.0.0.1", A::Listed},
      {"carriage returns", "other {other}\r\n127.0.0.1 {key}\r\n", "127.0.0.1", A::Listed},
      {"one of several patterns", "a.example,127.0.0.1,b.example {key}\n", "127.0.0.1", A::Listed},
      {"the type field is not read", "127.0.0.1 ssh-rsa " + key_text(server_).substr(12) + "\n", "127.0.0.1",
       A::Listed},
      {"not listed", "other.example {key}\n", "127.0.0.1", A::NotListed},
      {"empty file", "", "127.0.0.1", A::NotListed},
      {"another port", "[127.0.0.1]:2222 {key}\n", "[127.0.0.1]:2222", A::Listed},
      {"bare name for another port", "127.0.0.1 {key}\n", "[127.0.0.1]:2222", A::NotListed},
      {"port entry for port 22", "[127.0.0.1]:2222 {key}\n", "127.0.0.1", A::NotListed},
      {"changed key", "127.0.0.1 {other}\n", "127.0.0.1", A::Changed},
      {"wrong key listed after the right one", "127.0.0.1 {key}\n127.0.0.1 {other}\n", "127.0.0.1", A::Changed},
      {"wrong key listed before the right one", "127.0.0.1 {other}\n127.0.0.1 {key}\n", "127.0.0.1", A::Changed},
      {"changed key on a hostname line of several", "a.example,127.0.0.1 {other}\n", "127.0.0.1", A::Changed},
      {"changed key beside an undecodable one", "127.0.0.1 ssh-ed25519 ***\n127.0.0.1 {other}\n", "127.0.0.1",
       A::Changed},
      {"changed key for the port 22 name only", "127.0.0.1 {other}\n", "[127.0.0.1]:2222", A::NotListed},
      {"wrong key for another host", "other.example {other}\n127.0.0.1 {key}\n", "127.0.0.1", A::Listed},
      {"another key type only", "127.0.0.1 {ecdsa}\n", "127.0.0.1", A::NotListed},
      {"another key type beside the key", "127.0.0.1 {ecdsa}\n127.0.0.1 {key}\n", "127.0.0.1", A::Listed},
      {"cert-authority marker", "@cert-authority 127.0.0.1 {key}\n", "127.0.0.1", A::NotListed},
      {"revoked marker", "@revoked 127.0.0.1 {other}\n127.0.0.1 {key}\n", "127.0.0.1", A::Listed},
      {"wildcard", "127.0.0.* {key}\n", "127.0.0.1", A::NotListed},
      {"star", "* {key}\n", "127.0.0.1", A::NotListed},
      {"wildcard text taken literally", "127.0.0.* {key}\n", "127.0.0.*", A::Listed},
      {"negation", "!other {key}\n", "127.0.0.1", A::NotListed},
      {"letter case matters", "Files.Example {key}\n", "files.example", A::NotListed},
      {"comments and short lines", "# 127.0.0.1 {other}\n\n127.0.0.1\n127.0.0.1 ssh-ed25519\n127.0.0.1 {key}\n",
       "127.0.0.1", A::Listed},
      {"undecodable key on a matching line", "127.0.0.1 ssh-ed25519 ***\n127.0.0.1 {key}\n", "127.0.0.1",
       A::Failed},
      {"undecodable key alone", "127.0.0.1 ssh-ed25519 ***\n", "127.0.0.1", A::Failed},
      {"undecodable key on another line", "other ssh-ed25519 ***\n127.0.0.1 {key}\n", "127.0.0.1", A::Listed},
      {"invalid UTF-8 on any line", "other {other} \xff\n127.0.0.1 {key}\n", "127.0.0.1", A::Failed},
      {"IPv6 on port 22", "::1 {key}\n", kh::host_text("::1", 22), A::Listed},
      {"IPv6 on another port", "[::1]:2222 {key}\n", kh::host_text("::1", 2222), A::Listed},
  };
  // lookup compares against the key's wire bytes, not its text form.
  const Bytes key = blob_of(server_);
  for (const auto& c : cases) EXPECT_EQ(kh::lookup(fill(c.file), c.host, key), c.expected) << c.name;
}

TEST_F(Keys, MatchesHashedNamesAsSshKeygenWritesThem) {
  korvel_test::TempDir dir;
  const auto file = dir / "known_hosts";
  korvel_test::write_file(file, fill("127.0.0.1 {key}\n[127.0.0.1]:2222 {key}\n[::1]:2200 {key}\nother {other}\n"));
  // ssh-keygen -H rewrites the file in place. The two checks after it make sure no name is left in
  // clear and the hashed marker is present, so every lookup below must match by hash.
  ASSERT_EQ(korvel_test::run_program({"/usr/bin/ssh-keygen", "-q", "-H", "-f", file.string()}), 0);
  const auto hashed = korvel_test::read_file(file);
  ASSERT_EQ(hashed.find("127.0.0.1"), std::string::npos) << hashed;
  ASSERT_NE(hashed.find("|1|"), std::string::npos) << hashed;

  const Bytes key = blob_of(server_);
  EXPECT_EQ(kh::lookup_file(file, "127.0.0.1", key), kh::Answer::Listed);
  EXPECT_EQ(kh::lookup_file(file, "[127.0.0.1]:2222", key), kh::Answer::Listed);
  EXPECT_EQ(kh::lookup_file(file, kh::host_text("::1", 2200), key), kh::Answer::Listed);
  EXPECT_EQ(kh::lookup_file(file, "127.0.0.2", key), kh::Answer::NotListed);
  EXPECT_EQ(kh::lookup_file(file, "[127.0.0.1]:2223", key), kh::Answer::NotListed);
  // A hashed name still yields Changed when its listed key differs.
  EXPECT_EQ(kh::lookup_file(file, "other", key), kh::Answer::Changed);
}

TEST_F(Keys, ReadsTheFileAfresh) {
  korvel_test::TempDir dir;
  const Bytes key = blob_of(server_);
  // A missing file counts as NotListed rather than Failed.
  EXPECT_EQ(kh::lookup_file(dir / "missing", "127.0.0.1", key), kh::Answer::NotListed);
  // A folder opens but cannot be read.
  EXPECT_EQ(kh::lookup_file(dir.path(), "127.0.0.1", key), kh::Answer::Failed);
  korvel_test::write_file(dir / "known_hosts", fill("127.0.0.1 {key}\n"));
  EXPECT_EQ(kh::lookup_file(dir / "known_hosts", "127.0.0.1", key), kh::Answer::Listed);
  // The same path gives a new answer after rewriting, so lookup_file keeps nothing between calls.
  korvel_test::write_file(dir / "known_hosts", fill("127.0.0.1 {other}\n"));
  EXPECT_EQ(kh::lookup_file(dir / "known_hosts", "127.0.0.1", key), kh::Answer::Changed);
}

TEST_F(Keys, VerdictOfTheVerifier) {
  korvel_test::TempDir dir;
  const auto file = dir / "known_hosts";
  korvel_test::write_file(file, fill("127.0.0.1 {key}\n[127.0.0.1]:2222 {other}\n::1 {key}\n[::1]:2200 {key}\n"));
  // The second HostKey field marks a certificate. The same blob flagged as a certificate is
  // Unknown unless insecure.
  const HostKey key{blob_of(server_), false};
  const HostKey certificate{blob_of(server_), true};
  struct Case {
    const char* name;
    Verifier verifier;
    HostKey key;
    Verdict verdict;
  };
  // The fields are address, known_hosts path, port and insecure. Changed stays Changed, while
  // NotListed, a missing or unreadable file, and no file all give Unknown. With insecure, every
  // case here is Accepted.
  const Case cases[] = {
      {"listed", {"127.0.0.1", file, 22, false}, key, Verdict::Accepted},
      {"changed on another port", {"127.0.0.1", file, 2222, false}, key, Verdict::Changed},
      {"not listed on this port", {"127.0.0.1", file, 2200, false}, key, Verdict::Unknown},
      {"certificate", {"127.0.0.1", file, 22, false}, certificate, Verdict::Unknown},
      {"no known_hosts", {"127.0.0.1", std::nullopt, 22, false}, key, Verdict::Unknown},
      {"missing known_hosts", {"127.0.0.1", dir / "missing", 22, false}, key, Verdict::Unknown},
      {"unreadable known_hosts", {"127.0.0.1", dir.path(), 22, false}, key, Verdict::Unknown},
      // The address keeps the brackets of an IPv6 literal; OpenSSH writes the
      // host without them.
      {"IPv6 on port 22", {"[::1]", file, 22, false}, key, Verdict::Accepted},
      {"IPv6 on another port", {"[::1]", file, 2200, false}, key, Verdict::Accepted},
      {"insecure without a file", {"127.0.0.1", std::nullopt, 22, true}, key, Verdict::Accepted},
      {"insecure with a changed key", {"127.0.0.1", file, 2222, true}, key, Verdict::Accepted},
      {"insecure with a certificate", {"127.0.0.1", file, 22, true}, certificate, Verdict::Accepted},
  };
  for (const auto& c : cases) EXPECT_EQ(c.verifier.check_host_key(c.key), c.verdict) << c.name;
}

TEST(KnownHosts, HostText) {
  using korvel_core::remote::sftp::bare_host;
  // bare_host strips the brackets of an IPv6 literal. host_text adds brackets and the port only
  // when the port is not 22.
  EXPECT_EQ(kh::host_text(bare_host("files.example"), 22), "files.example");
  EXPECT_EQ(kh::host_text(bare_host("files.example"), 2222), "[files.example]:2222");
  EXPECT_EQ(kh::host_text(bare_host("[::1]"), 22), "::1");
  EXPECT_EQ(kh::host_text(bare_host("[::1]"), 2222), "[::1]:2222");
  EXPECT_EQ(kh::host_text(bare_host("[2001:db8::1]"), 80), "[2001:db8::1]:80");
}

}  // namespace
