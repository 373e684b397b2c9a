#include "korvel_core/remote/server_identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "korvel_core/remote/normalize_server.hpp"
#include "korvel_core/remote/sftp/address.hpp"
#include "korvel_core/remote/url.hpp"

namespace korvel_core::remote {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::optional<std::string> server_identity(std::string_view server) {
  const std::string address = normalize_server(server);
  // The same test the remote builder makes to choose the SFTP backend.
  if (address.starts_with("sftp://")) {
    auto parsed = sftp::parse_address(address);
    if (!parsed) return std::nullopt;
    // The URL parser keeps the case of a host it does not know the scheme
    // of; host names are not case sensitive.
    std::string out = "sftp://";
    if (!parsed->user.empty()) out += parsed->user + "@";
    out += fmt::format("{}:{}", lower(parsed->host), parsed->port);
    if (!parsed->root.empty()) out += "/" + parsed->root;
    return out;
  }
  auto parsed = url::parse(address);
  if (!parsed || !parsed->host || parsed->opaque_path) return std::nullopt;
  std::string out = parsed->scheme + "://" + *parsed->host;
  if (parsed->port) out += fmt::format(":{}", *parsed->port);
  if (parsed->path != "/") out += parsed->path;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace korvel_core::remote
