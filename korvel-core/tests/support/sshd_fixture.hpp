#pragma once
// A real OpenSSH server on loopback for the SFTP tests: /usr/sbin/sshd on a
// free port with generated host keys, "LogLevel DEBUG1" into a log the tests
// read, and the "sftp" subsystem served by a wrapper around OpenSSH's
// sftp-server that logs every request ("-l VERBOSE") and starts in a folder
// of the fixture's own. Any user may sign in with a key the test authorizes;
// the tests sign in as the dedicated test user, whose shell (/bin/sh) runs
// the subsystem without reading start-up files of its own.
// With `hide_extensions`, the server's answers pass through a small filter
// that drops those extensions from its version answer.
// The server and every process it started are killed when the fixture ends,
// whatever state the test left them in (stopped ones included).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/tempdir.hpp"

namespace korvel_test {

struct SshdOptions {
  // Host key types the server offers: "ed25519", "ecdsa", "rsa".
  std::vector<std::string> host_keys{"ed25519"};
  bool sftp = true;                 // offer the "sftp" subsystem
  std::string listen = "127.0.0.1";  // "::1" for IPv6
  std::vector<std::string> config{};  // further sshd_config lines
  // Extensions the SFTP server's version answer leaves out, as if the
  // server did not have them ("posix-rename@openssh.com", ...).
  std::vector<std::string> hide_extensions{};
  // Further arguments of the SFTP server: {"-P", "stat"} refuses STAT.
  std::vector<std::string> sftp_server_args{};
};

class Sshd {
 public:
  explicit Sshd(SshdOptions options = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::uint16_t port() const { return port_; }
  // Readable by every user, like everything in it except the host keys.
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The SFTP server's starting folder: relative paths land here.
  std::filesystem::path files() const { return dir_ / "files"; }

  // The listen address as an address's host: "127.0.0.1", "[::1]".
  std::string host() const;
  // The public host key of a type, as a known_hosts key: "ssh-ed25519 AAAA...".
  std::string host_key(const std::string& type) const;
  // A known_hosts line for this server as OpenSSH writes it:
  // "[127.0.0.1]:PORT ssh-ed25519 AAAA...".
  std::string known_hosts_line(const std::string& type = "ed25519") const;
  // Lets a public key ("type base64 [comment]") sign in.
  void authorize(const std::string& public_key) const;

  // Makes `ssh_dir` a client's SSH folder for this server: an authorized
  // "id_ed25519" and a known_hosts that lists the server's ed25519 key.
  void prepare_client(const std::filesystem::path& ssh_dir) const;

  std::string log() const;
  std::string sftp_log() const;
  // How often `text` occurs in the server's log.
  int count_in_log(std::string_view text) const;
  // Waits until the server's log holds `text` `count` times; false on time-out.
  bool wait_for_log(std::string_view text, int count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The processes that serve connections (everything below the listener).
  std::vector<pid_t> connection_processes() const;
  void stop_connections() const;      // SIGSTOP: they stay silent
  void continue_connections() const;  // SIGCONT
  void kill_connections() const;      // SIGKILL: the connections drop
  // SIGSTOPs one of them. Stopped processes are killed with the server even
  // when they have outlived their parents.
  void stop_process(pid_t pid) const;

 private:
  bool start_on(std::uint16_t port);
  void halt();

  SshdOptions options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  mutable std::vector<pid_t> stopped_;
};

// The account the tests sign in as (the dedicated test user).
std::string login_name();

// Makes a key pair with ssh-keygen at `file` and `file`.pub; returns the
// public key line. `pem` writes the private key in the PEM format instead of
// OpenSSH's own.
std::string make_key(const std::filesystem::path& file, const std::string& type,
                     const std::string& passphrase = "", bool pem = false);

// Runs a program and waits for it; its exit status (-1 when it could not
// run). Its output is kept in `output` when given, else dropped.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace korvel_test
