#include "ssh.hpp"

#include <openssl/evp.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "korvel_core/remote/sftp/address.hpp"

namespace korvel_core::remote::sftp::ssh {
namespace {

using error::Error;

// A key protected by a passphrase is never unlocked: no passphrase is given,
// and this refuses the library's request for one, so neither libssh nor
// OpenSSL falls back to asking on the terminal.
int refuse_passphrase(const char*, char*, size_t, int, int, void*) { return -1; }

Error option_error(ssh_session s, const char* what) {
  return Error::from_ssh(fmt::format("{}: {}", what, error_text(s)));
}

}  // namespace

std::string error_text(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text ? text : "";
}

Expected<Session, Error> new_session(const Target& target) {
  Session s(ssh_new());
  if (!s) return unexpected(Error::from_ssh("cannot create a session"));
  auto* raw = s.get();
  const std::string host = bare_host(target.host);
  const unsigned int port = target.port;
  const bool no = false;
  // Nothing of libssh's own: no configuration file, no known-hosts file,
  // keys only from the folder we were given.
  if (ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK)
    return unexpected(option_error(raw, "process config"));
  if (ssh_options_set(raw, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK)
    return unexpected(option_error(raw, "host"));
  if (ssh_options_set(raw, SSH_OPTIONS_PORT, &port) != SSH_OK) return unexpected(option_error(raw, "port"));
  if (ssh_options_set(raw, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(raw, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK)
    return unexpected(option_error(raw, "known hosts"));
  const std::string dir = target.ssh_dir ? target.ssh_dir->string() : std::string("/nonexistent");
  if (ssh_options_set(raw, SSH_OPTIONS_SSH_DIR, dir.c_str()) != SSH_OK)
    return unexpected(option_error(raw, "ssh dir"));
  if (!target.user.empty() && ssh_options_set(raw, SSH_OPTIONS_USER, target.user.c_str()) != SSH_OK)
    return unexpected(option_error(raw, "user"));
  // Requests are small and each waits for its answer: without this, a
  // request written while the previous one is unacknowledged waits for the
  // server's delayed acknowledgement (some 40 ms).
  const int yes = 1;
  if (ssh_options_set(raw, SSH_OPTIONS_NODELAY, &yes) != SSH_OK) return unexpected(option_error(raw, "nodelay"));
  ssh_set_blocking(raw, 0);
  return s;
}

std::optional<HostKey> host_key(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK || !raw) return std::nullopt;
  Key key(raw);
  HostKey out;
  switch (ssh_key_type(raw)) {
    case SSH_KEYTYPE_RSA_CERT01:
    case SSH_KEYTYPE_DSS_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_ED25519_CERT01:
    case SSH_KEYTYPE_SK_ECDSA_CERT01:
    case SSH_KEYTYPE_SK_ED25519_CERT01:
      out.certificate = true;
      break;
    default:
      break;
  }
  // The blob is not exported directly; its base64 form is.
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(raw, &b64) != SSH_OK || !b64) return out;
  const std::string text(b64);
  ssh_string_free_char(b64);
  out.blob.resize(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.blob.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) {
    out.blob.clear();
    return out;
  }
  // EVP_DecodeBlock counts the padding as data.
  std::size_t size = static_cast<std::size_t>(n);
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && size > 0; ++it) --size;
  out.blob.resize(size);
  return out;
}

Expected<bool, Error> sign_in(ssh_session session, const std::string& user,
                              const std::vector<std::filesystem::path>& keys, const Wait& wait) {
  for (const auto& path : keys) {
    ssh_key raw = nullptr;
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, refuse_passphrase, nullptr, &raw) != SSH_OK || !raw) {
      if (raw) ssh_key_free(raw);
      continue;
    }
    Key key(raw);
    // libssh signs an RSA key with the best of rsa-sha2-512, rsa-sha2-256
    // and ssh-rsa that the server lists in its server-sig-algs.
    for (;;) {
      const int rc = ssh_userauth_publickey(session, user.c_str(), key.get());
      if (rc == SSH_AUTH_SUCCESS) return true;
      if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) break;
      if (rc == SSH_AUTH_AGAIN) {
        if (auto waited = wait(); !waited) return unexpected(waited.error());
        continue;
      }
      return unexpected(Error::from_ssh(error_text(session)));
    }
  }
  return false;
}

void disconnect(ssh_session session, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  const socket_t fd = ssh_get_fd(session);
  if (ssh_is_connected(session) && fd != SSH_INVALID_SOCKET &&
      ssh_blocking_flush(session, static_cast<int>(limit.count())) == SSH_OK) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    } while (rc < 0 && errno == EINTR);
    // Nothing is left unsent and the socket has room: libssh may write the
    // message at once.
    if (rc == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP))) ssh_set_fd_towrite(session);
  }
  ssh_disconnect(session);
}

}  // namespace korvel_core::remote::sftp::ssh
