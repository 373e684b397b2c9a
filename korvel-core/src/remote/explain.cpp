#include "korvel_core/remote/explain.hpp"

#include <fmt/format.h>

#include "korvel_core/remote/sftp/address.hpp"
#include "korvel_core/remote/sftp/known_hosts.hpp"
#include "korvel_core/remote/sftp/user_files.hpp"

namespace korvel_core::remote::explain {
namespace {

namespace error = korvel_core::remote::error;

constexpr std::string_view sftp_scheme = "sftp://";
constexpr std::string_view https_scheme = "https://";

// The error's text, without the "api error: " that says nothing to a user
// about an SSH failure.
std::string plain(const error::Error& e) {
  // SSH-tagged Api errors already carry "ssh: " from their factories; untagged Api errors keep the
  // "api error: " prefix that to_string adds.
  if (const auto* a = std::get_if<error::Api>(&e.v); a && a->ssh != error::SshFailure::other) return a->text;
  return e.to_string();
}

// "user@host" with "-p PORT" before it unless the port is SSH's own, as the
// `ssh` command takes them; none when the address does not parse.
std::optional<std::string> ssh_destination(std::string_view server) {
  const auto address = sftp::parse_address(server);
  if (!address) return std::nullopt;
  // For example, user "me" on port 2222 gives "-p 2222 me@" followed by the host, while port 22
  // with no user gives the host alone.
  std::string out = address->port == 22 ? std::string() : fmt::format("-p {} ", address->port);
  if (!address->user.empty()) out += address->user + "@";
  out += sftp::bare_host(address->host);
  return out;
}

// The name known_hosts lists the server under, as `ssh-keygen -R` takes it,
// quoted for a shell ("'[files.example]:2222'").
std::optional<std::string> known_hosts_name(std::string_view server) {
  const auto address = sftp::parse_address(server);
  if (!address) return std::nullopt;
  return fmt::format("'{}'", sftp::known_hosts::host_text(sftp::bare_host(address->host), address->port));
}

// An HTTP failure of a server that answered, but not over TLS as it should.
bool tls_failed(const error::Error& e) {
  const auto* h = std::get_if<error::Http>(&e.v);
  // These flags come from curl's TLS connect and peer verification errors, so the server was
  // reached but the secure channel failed.
  return h && (h->error.tls_handshake || h->error.certificate);
}

std::string key_files() {
  std::string out;
  // The first name carries the directory, the last is joined with "or" and the others with commas,
  // so names a, b, c give "~/.ssh/a, b or c" and a single name gives "~/.ssh/a".
  for (const auto name : sftp::key_file_names) {
    if (out.empty())
      out = fmt::format("~/.ssh/{}", name);
    else
      out += fmt::format("{}{}", name == sftp::key_file_names.back() ? " or " : ", ", name);
  }
  return out;
}

}  // namespace

std::string headline(std::string_view server, const error::Error& e) {
  if (const auto* u = std::get_if<error::Url>(&e.v))
    return fmt::format("{} is not a valid server address: {}", server, u->error.text);
  if (e.is<error::NotAuthenticated>() || e.is<error::PermissionDenied>())
    return fmt::format("{} refused the sign-in: {}", server, e);
  // This check must come before unreached(), which is true for every Http error; otherwise a TLS
  // failure would read as "cannot be reached".
  if (tls_failed(e)) return fmt::format("{} answered, but the TLS handshake failed: {}", server, plain(e));
  if (e.unreached()) return fmt::format("{} cannot be reached: {}", server, plain(e));
  if (e.is<error::NotQuorvanta>()) return fmt::format("{} is not a Quorvanta server", server);
  return fmt::format("{}: {}", server, plain(e));
}

std::optional<std::string> remedy(std::string_view server, const error::Error& e) {
  // Other errors on an sftp address get no remedy here instead of falling through to the https
  // check below.
  if (server.starts_with(sftp_scheme)) {
    const auto destination = ssh_destination(server);
    if (e.is_unknown_host_key()) {
      if (!destination) return "connect once with `ssh` to record the server's host key";
      return fmt::format("connect once with `ssh {}` to record its host key", *destination);
    }
    if (e.is_changed_host_key()) {
      std::string out = "someone may be in between you and the server, or its key was replaced";
      const auto name = known_hosts_name(server);
      // Both values come from the same address parse, so they fail together; the advice then names
      // `ssh-keygen -R` without arguments.
      if (!destination || !name)
        return out + ": once you have checked the new key, remove the old one with `ssh-keygen -R`";
      return out + fmt::format(
                       ": once you have checked the new key, remove the old one with `ssh-keygen -R {}` and "
                       "connect once with `ssh {}`",
                       *name, *destination);
    }
    if (e.is<error::NotAuthenticated>()) {
      std::string out =
          fmt::format("authorise one of your SSH keys without a passphrase ({}) on the server", key_files());
      if (destination) out += fmt::format(", for example with `ssh-copy-id {}`", *destination);
      return out;
    }
    return std::nullopt;
  }
  if (const auto* h = std::get_if<error::Http>(&e.v);
      h && h->error.tls_handshake && server.starts_with(https_scheme))
    return fmt::format("if it is a plain HTTP server, write http://{}", server.substr(https_scheme.size()));
  return std::nullopt;
}

std::string failure(std::string_view server, const error::Error& e) {
  std::string out = headline(server, e);
  // With no remedy the headline stands alone; otherwise the result reads "<headline>; <remedy>".
  if (auto what = remedy(server, e)) out += "; " + *what;
  return out;
}

std::string session_refused(std::string_view server, const error::Error& e) {
  return fmt::format("{} refused the session: {}; sign in again", server, e);
}

std::string data_folder_taken(std::string_view folder, std::string_view owner, std::string_view server) {
  // The positional arguments let folder, owner and server each appear twice without being passed
  // again.
  return fmt::format(
      "{0} holds the local state of {1}, not of {2}; give {2} a data folder of its own (--data DIR), "
      "or sign in to {1} again to send what is unsent there and sign out (Logout) to free {0}",
      folder, owner, server);
}

}  // namespace korvel_core::remote::explain
