/*
 * Runs a private OpenSSH sshd for tests. The constructor makes host keys and writes a wrapper for
 * sftp-server, piped through a Perl filter when extensions are hidden. It then tries up to five
 * free ports, each time writing sshd_config, spawning sshd in its own process group and polling
 * its log for "Server listening on". Process trees come from parent links read in /proc; tests use
 * them to stop, continue or kill connection processes, and halt uses them to kill everything below
 * the listener.
 */
#include "support/sshd_fixture.hpp"

#include "support/test_user.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

// The parent's environment, handed unchanged to every spawned program.
extern char** environ;

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file yields an empty string, since nothing can be read from it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, bool own_group) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin reads /dev/null, stdout appends to `out`, and dup2 sends stderr to the same file, so one
  // file holds all output in order.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Process group 0 means the child leads a new group of its own.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] is used as a path; on failure -1 is returned.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Parent of every process, from /proc.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = slurp(e.path() / "stat");
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    // A process that ended after the listing gives an empty stat and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    out[static_cast<pid_t>(std::stoi(name))] = ppid;
  }
  return out;
}

std::vector<pid_t> descendants(pid_t root) {
  const auto all = parents();
  std::vector<pid_t> out;
  // Depth-first over one snapshot; each child found is queued, so grandchildren are found too, and
  // the root itself is never included.
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (const auto& [pid, ppid] : all)
      if (ppid == p) {
        out.push_back(pid);
        todo.push_back(pid);
      }
  }
  return out;
}

std::uint16_t free_port(const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  // ss holds port 0, so the kernel picks a free port, which getsockname reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port on " + host);
  }
  ::close(fd);
  return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Copies the SFTP server's output and drops the extensions named as its
// arguments from the first packet, the version answer.
constexpr const char* hide_extensions_script = R"(use strict;
my %hide = map { $_ => 1 } @ARGV;
sub take { my ($n) = @_; my $buf = ''; while (length($buf) < $n) { my $r = sysread(STDIN, $buf, $n - length($buf), length($buf)); return undef unless $r; } return $buf; }
sub put { my ($buf) = @_; my $off = 0; while ($off < length($buf)) { my $w = syswrite(STDOUT, $buf, length($buf) - $off, $off); exit 1 unless defined $w; $off += $w; } }
binmode STDIN; binmode STDOUT;
my $head = take(4); exit 0 unless defined $head;
my $packet = take(unpack('N', $head)); exit 0 unless defined $packet;
my ($type, $version) = unpack('C N', $packet);
my $rest = substr($packet, 5);
my $out = pack('C N', $type, $version);
while (length($rest) >= 8) {
  my ($name, $data) = unpack('N/a N/a', $rest);
  $rest = substr($rest, 8 + length($name) + length($data));
  $out .= pack('N/a N/a', $name, $data) unless $hide{$name};
}
put(pack('N', length($out)) . $out);
while (1) { my $buf; my $r = sysread(STDIN, $buf, 65536); last unless $r; put($buf); }
)";

}  // namespace

int run_program(const std::vector<std::string>& argv, std::string* output) {
  TempDir scratch;
  const auto out = scratch / "out";
  const pid_t pid = spawn(argv, out, false);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = slurp(out);
  // A program ended by a signal also reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string make_key(const fs::path& file, const std::string& type, const std::string& passphrase, bool pem) {
  std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "korvel-test",
                                "-f", file.string()};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (pem) argv.insert(argv.end(), {"-m", "PEM"});
  std::string out;
  if (run_program(argv, &out) != 0) throw std::runtime_error("ssh-keygen failed: " + out);
  auto pub = slurp(file.string() + ".pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
  return pub;
}

Sshd::Sshd(SshdOptions options) : options_(std::move(options)) {
  if (!test_user()) throw std::runtime_error(std::string("no account ") + test_user_name + " (run as root)");
  // Opened to group and others so sshd and the test user's sftp-server can reach the config, logs
  // and files.
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // sshd's privilege-separation folder, which must exist before it starts.
  fs::create_directories("/run/sshd");
  fs::create_directory(files());
  // Writable by everyone so sftp-server, running as the signed-in user, can create files there.
  fs::permissions(files(), fs::perms::all);
  for (const auto& type : options_.host_keys) make_key(dir_ / ("ssh_host_" + type + "_key"), type);
  write_file(dir_ / "authorized_keys", "");
  write_file(dir_ / "sftp-server.log", "");
  // Read-write for all so sftp-server, running as the test user, can append its stderr.
  fs::permissions(dir_ / "sftp-server.log", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                                fs::perms::others_exec));
  std::string extra;
  for (const auto& arg : options_.sftp_server_args) extra += fmt::format(" '{}'", arg);
  // -e logs to stderr, -l VERBOSE logs each request and -d sets the starting folder; stderr is
  // appended to the log that requests() parses.
  const auto serve = fmt::format("/usr/lib/openssh/sftp-server -e -l VERBOSE -d '{}'{} 2>>'{}'", files().string(),
                                 extra, (dir_ / "sftp-server.log").string());
  if (options_.hide_extensions.empty()) {
    write_file(dir_ / "sftp-server", fmt::format("#!/bin/sh\nexec {}\n", serve));
  } else {
    write_file(dir_ / "hide-extensions.pl", hide_extensions_script);
    std::string names;
    for (const auto& name : options_.hide_extensions) names += fmt::format(" '{}'", name);
    // Only sftp-server's stdout passes through the filter, so requests arrive unchanged and only
    // answers are filtered.
    write_file(dir_ / "sftp-server",
               fmt::format("#!/bin/sh\n{} | /usr/bin/perl '{}'{}\n", serve, (dir_ / "hide-extensions.pl").string(), names));
  }
  fs::permissions(dir_ / "sftp-server", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  // Each attempt takes a fresh port; after five failures the sshd log goes into the exception.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start_on(free_port(options_.listen))) return;
  throw std::runtime_error("sshd did not start: " + log());
}

bool Sshd::start_on(std::uint16_t port) {
  // StrictModes no accepts the temporary folder's permissions, and only public keys from the
  // fixture's authorized_keys can sign in.
  std::string config = fmt::format(
      "Port {}\nListenAddress {}\nPidFile none\nLogLevel DEBUG1\nStrictModes no\nUsePAM no\n"
      "AuthorizedKeysFile {}\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
      "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\n",
      port, options_.listen, (dir_ / "authorized_keys").string());
  for (const auto& type : options_.host_keys)
    config += fmt::format("HostKey {}\n", (dir_ / ("ssh_host_" + type + "_key")).string());
  if (options_.sftp) config += fmt::format("Subsystem sftp {}\n", (dir_ / "sftp-server").string());
  for (const auto& line : options_.config) config += line + "\n";
  write_file(dir_ / "sshd_config", config);
  write_file(dir_ / "sshd.log", "");

  // -D keeps sshd in the foreground so pid_ is the listener itself, -e logs to stderr into
  // sshd.log, and its own process group keeps it apart from the test's.
  pid_ = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()}, dir_ / "sshd.log", true);
  if (pid_ < 0) throw std::runtime_error("cannot run /usr/sbin/sshd");
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // An sshd that exits before it reports listening counts as a failed start on this port.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;  // most likely the port was taken meanwhile
    }
    if (log().find("Server listening on") != std::string::npos) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Timed out: the listener and anything below it are killed, and the constructor tries another
  // port.
  halt();
  return false;
}

void Sshd::halt() {
  if (pid_ < 0) return;
  // Everything below the listener first, so nothing is left behind; SIGKILL
  // also ends processes a test stopped, which may have lost their parents
  // meanwhile.
  for (pid_t p : stopped_) {
    for (pid_t below : descendants(p)) ::kill(below, SIGKILL);
    ::kill(p, SIGKILL);
  }
  // Several rounds, since children forked while the kills run appear only in a later snapshot.
  for (int round = 0; round < 3; ++round) {
    const auto below = descendants(pid_);
    if (below.empty()) break;
    for (pid_t p : below) ::kill(p, SIGKILL);
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Reaps the listener so no zombie is left.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Sshd::~Sshd() { halt(); }

std::string Sshd::host_key(const std::string& type) const {
  auto pub = slurp(dir_ / ("ssh_host_" + type + "_key.pub"));
  // "type base64 comment": the comment is not part of the key.
  const auto first = pub.find(' ');
  // Example: "ssh-ed25519 AAAA korvel-test\n" is cut at the second space, giving "ssh-ed25519
  // AAAA"; with no comment, the newline ends the key.
  const auto second = pub.find_first_of(" \n", first + 1);
  return pub.substr(0, second);
}

std::string Sshd::host() const {
  // IPv6 literals get brackets: "::1" becomes "[::1]".
  return options_.listen.find(':') == std::string::npos ? options_.listen : "[" + options_.listen + "]";
}

std::string Sshd::known_hosts_line(const std::string& type) const {
  return fmt::format("[{}]:{} {}", options_.listen, port_, host_key(type));
}

void Sshd::authorize(const std::string& public_key) const {
  // Appends, so several keys can be authorized side by side.
  std::ofstream out(dir_ / "authorized_keys", std::ios::app);
  out << public_key << "\n";
}

void Sshd::prepare_client(const fs::path& ssh_dir) const {
  fs::create_directories(ssh_dir);
  authorize(make_key(ssh_dir / "id_ed25519", "ed25519"));
  write_file(ssh_dir / "known_hosts", known_hosts_line("ed25519") + "\n");
}

std::string login_name() { return test_user_name; }

std::string Sshd::log() const { return slurp(dir_ / "sshd.log"); }
std::string Sshd::sftp_log() const { return slurp(dir_ / "sftp-server.log"); }

int Sshd::count_in_log(std::string_view text) const {
  const auto all = log();
  int n = 0;
  // Matches do not overlap, because the search resumes after each one: "aa" in "aaa" counts once.
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

bool Sshd::wait_for_log(std::string_view text, int count, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rereads the whole log every 20 ms until `count` matches are found or the timeout passes.
    if (count_in_log(text) >= count) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Empty while no listener runs, since pid_ is -1 then.
std::vector<pid_t> Sshd::connection_processes() const { return pid_ < 0 ? std::vector<pid_t>{} : descendants(pid_); }

void Sshd::stop_connections() const {
  for (pid_t p : connection_processes()) stop_process(p);
}

void Sshd::stop_process(pid_t pid) const {
  // Recorded before the stop, so halt kills the process even after it is reparented away from the
  // listener.
  stopped_.push_back(pid);
  ::kill(pid, SIGSTOP);
}

void Sshd::continue_connections() const {
  // Only current descendants of the listener receive SIGCONT.
  for (pid_t p : connection_processes()) ::kill(p, SIGCONT);
}

void Sshd::kill_connections() const {
  for (pid_t p : connection_processes()) ::kill(p, SIGKILL);
}

}  // namespace korvel_test
