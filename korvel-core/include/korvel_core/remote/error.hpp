#pragma once
// Error: the one failure type of every remote operation, whichever backend
// serves it. The payload-free variants are the outcomes callers act on; the
// others carry a text or the failure of the layer beneath.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvel_core::remote::error {

// A transport failure of the HTTP client: its own display text and, when the
// client knows one, the text of the failure beneath it.
struct HttpError {
  std::string text;
  std::optional<std::string> cause;
  // The TLS handshake failed (the server may not speak TLS at all).
  bool tls_handshake = false;
  // The server's certificate was refused.
  bool certificate = false;
  // Ended here (cancelled, dropped, the client shut down), not by the server.
  bool ended_here = false;
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// A server address the URL parser refused; `text` is the parser's own wording
// ("empty host", "invalid port number", ...).
struct UrlError {
  std::string text;
  friend bool operator==(const UrlError&, const UrlError&) = default;
};

struct NotAuthenticated {
  friend bool operator==(const NotAuthenticated&, const NotAuthenticated&) = default;
};
struct PermissionDenied {
  friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
};
struct NotFound {
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
struct PreconditionFailed {
  friend bool operator==(const PreconditionFailed&, const PreconditionFailed&) = default;
};
struct Unsupported {
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct NotQuorvanta {
  friend bool operator==(const NotQuorvanta&, const NotQuorvanta&) = default;
};
// The SSH failures that call for something of the user's own: no connection
// could be made (the server is down, the address or port is wrong), the
// server's host key is not in the user's known hosts, or it differs from the
// key they list for the server.
enum class SshFailure { other, unreached, unknown_host_key, changed_host_key };

struct Api {
  std::string text;
  // The HTTP status that was answered, when the failure is one.
  std::optional<unsigned> status = std::nullopt;
  SshFailure ssh = SshFailure::other;
  friend bool operator==(const Api&, const Api&) = default;
};
struct Http {
  HttpError error;
  friend bool operator==(const Http&, const Http&) = default;
};
struct Url {
  UrlError error;
  friend bool operator==(const Url&, const Url&) = default;
};

class Error {
 public:
  using Variant = std::variant<NotAuthenticated, PermissionDenied, NotFound, PreconditionFailed, Unsupported,
                               NotQuorvanta, Api, Http, Url>;
  Variant v;

  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  Error(T&& x) : v(std::forward<T>(x)) {}

  template <typename T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v);
  }

  // "api error: " plus the text; kept short because it is the common case.
  static Error api(std::string text) { return Api{std::move(text)}; }

  // An SSH client failure, given by its display text.
  static Error from_ssh(std::string_view text);
  // An SSH connection that could not be made, given by the client's text.
  static Error ssh_unreached(std::string_view text);
  // The user's known hosts list no key of the server's type for it.
  static Error unknown_host_key();
  // The user's known hosts list another key of the same type for the server.
  static Error changed_host_key();
  // An SFTP status reply (version 3 codes): 2 and 3 have variants of their
  // own, every other code keeps the server's message.
  static Error from_sftp_status(int code, std::string_view message);
  // Any other SFTP client failure (time-out, unexpected packet, ...), given
  // by its display text.
  static Error from_sftp(std::string_view text);

  // Nothing answered: an HTTP transport failure, or an SSH connection that
  // could not be made.
  bool unreached() const;
  bool is_unknown_host_key() const;
  bool is_changed_host_key() const;

  // The display text.
  std::string to_string() const;
  // The variant's name, with the payload's debug form for Api, Http and Url.
  std::string debug() const;
  // The next link of the cause chain, as its display text: the HTTP client's
  // own cause for Http, the parse failure for Url, none otherwise.
  std::optional<std::string> source() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// SFTP version 3 status codes the conversion singles out.
inline constexpr int sftp_no_such_file = 2;
inline constexpr int sftp_permission_denied = 3;

inline std::string to_string(const Error& e) { return e.to_string(); }

// Quotes and escapes a text the way debug forms show payload texts.
std::string debug_quote(std::string_view text);

}  // namespace korvel_core::remote::error

template <>
struct fmt::formatter<korvel_core::remote::error::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvel_core::remote::error::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
