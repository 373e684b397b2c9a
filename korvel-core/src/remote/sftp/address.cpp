/*
 * Helpers for SFTP addresses. parse_address splits a URL into user, host, port and root the same
 * way Sftp::make does, bare_host removes IPv6 brackets, and remote_path joins a root with a server
 * path.
 */
#include "korvel_core/remote/sftp/address.hpp"

#include "korvel_core/remote/url.hpp"

namespace korvel_core::remote::sftp {

Expected<Address, error::Error> parse_address(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return unexpected(error::Error(error::Url{std::move(parsed).error()}));
  if (!parsed->host || parsed->host->empty()) return unexpected(error::Error::api("missing host"));
  Address a;
  a.host = *parsed->host;
  // Port 22 when the URL names none.
  a.port = parsed->port.value_or(22);
  a.user = parsed->username;
  // Trimmed in order: "/~/docs/" gives "docs", and "/~/" gives an empty root.
  std::string_view root = parsed->path;
  while (!root.empty() && root.front() == '/') root.remove_prefix(1);
  while (root.substr(0, 2) == "~/") root.remove_prefix(2);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  a.root = std::string(root);
  return a;
}

std::string bare_host(std::string_view host) {
  // "[::1]" becomes "::1"; a host with only one bracket is kept as is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// For example, root "docs" and "/a/b/" give "docs/a/b", and an empty root gives "a/b".
std::string remote_path(std::string_view root, std::string_view server_path) {
  while (!server_path.empty() && server_path.front() == '/') server_path.remove_prefix(1);
  while (!server_path.empty() && server_path.back() == '/') server_path.remove_suffix(1);
  std::string out(root);
  if (!server_path.empty()) {
    if (!out.empty()) out += '/';
    out += server_path;
  }
  // An empty root with an empty path gives ".", the current directory.
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace korvel_core::remote::sftp
