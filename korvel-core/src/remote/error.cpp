/*
 * Builds and inspects the errors of remote operations: an Error holds its alternative in the
 * variant `v`, and the factories wrap SSH and SFTP failures as Api text, tagging some SSH ones
 * with an SshFailure that the predicates read back. to_string gives the text shown to users, and
 * debug gives a structural form with strings escaped by debug_quote. source returns the underlying
 * cause text, which only the Http and Url alternatives carry.
 */
#include "korvel_core/remote/error.hpp"

#include "korvel_core/overloaded.hpp"

namespace korvel_core::remote::error {
Error Error::from_ssh(std::string_view text) { return api(fmt::format("ssh: {}", text)); }

Error Error::ssh_unreached(std::string_view text) {
  // The unreached tag is what unreached() reads; the text gets the same "ssh: " prefix as
  // from_ssh.
  return Api{fmt::format("ssh: {}", text), std::nullopt, SshFailure::unreached};
}

Error Error::unknown_host_key() {
  return Api{"ssh: Unknown server key", std::nullopt, SshFailure::unknown_host_key};
}

Error Error::changed_host_key() {
  return Api{"ssh: Server key changed", std::nullopt, SshFailure::changed_host_key};
}

bool Error::unreached() const {
  // Any Http error counts as unreached whatever its flags, so a TLS failure does too; callers that
  // must tell them apart test for TLS first.
  if (is<Http>()) return true;
  const auto* a = std::get_if<Api>(&v);
  return a && a->ssh == SshFailure::unreached;
}

bool Error::is_unknown_host_key() const {
  const auto* a = std::get_if<Api>(&v);
  return a && a->ssh == SshFailure::unknown_host_key;
}

bool Error::is_changed_host_key() const {
  const auto* a = std::get_if<Api>(&v);
  return a && a->ssh == SshFailure::changed_host_key;
}

Error Error::from_sftp_status(int code, std::string_view message) {
  // Only these two codes map to their own alternatives, and they drop the message; every other
  // code keeps it as Api text.
  if (code == sftp_no_such_file) return NotFound{};
  if (code == sftp_permission_denied) return PermissionDenied{};
  return api(fmt::format("sftp: {}", message));
}

Error Error::from_sftp(std::string_view text) { return api(fmt::format("sftp: {}", text)); }

std::string Error::to_string() const {
  return std::visit(overloaded{
                        [](const NotAuthenticated&) -> std::string { return "not authenticated"; },
                        [](const PermissionDenied&) -> std::string { return "permission denied"; },
                        [](const NotFound&) -> std::string { return "not found"; },
                        [](const PreconditionFailed&) -> std::string { return "precondition failed"; },
                        [](const Unsupported&) -> std::string { return "not supported by this server"; },
                        [](const NotQuorvanta&) -> std::string { return "not a Quorvanta server"; },
                        [](const Api& a) { return fmt::format("api error: {}", a.text); },
                        [](const Http& h) { return h.error.text; },
                        [](const Url& u) { return fmt::format("invalid url: {}", u.error.text); },
                    },
                    v);
}

std::string Error::debug() const {
  return std::visit(
      overloaded{
          [](const NotAuthenticated&) -> std::string { return "NotAuthenticated"; },
          [](const PermissionDenied&) -> std::string { return "PermissionDenied"; },
          [](const NotFound&) -> std::string { return "NotFound"; },
          [](const PreconditionFailed&) -> std::string { return "PreconditionFailed"; },
          [](const Unsupported&) -> std::string { return "Unsupported"; },
          [](const NotQuorvanta&) -> std::string { return "NotQuorvanta"; },
          [](const Api& a) { return fmt::format("Api({})", debug_quote(a.text)); },
          [](const Http& h) {
            // The cause is optional and printed only when present; the doubled braces are fmt
            // escapes for literal ones, so text "reset" with no cause gives Http(HttpError { text:
            // "reset" }).
            if (!h.error.cause)
              return fmt::format("Http(HttpError {{ text: {} }})", debug_quote(h.error.text));
            return fmt::format("Http(HttpError {{ text: {}, cause: {} }})", debug_quote(h.error.text),
                               debug_quote(*h.error.cause));
          },
          [](const Url& u) { return fmt::format("Url(UrlError({}))", debug_quote(u.error.text)); },
      },
      v);
}

std::optional<std::string> Error::source() const {
  if (const auto* h = std::get_if<Http>(&v)) return h->error.cause;
  // For Url errors the source is the URL error's own text, the same one to_string prints after
  // "invalid url: ".
  if (const auto* u = std::get_if<Url>(&v)) return u->error.text;
  return std::nullopt;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes of 0x80 and above from comparing as negative, so they
  // pass through unchanged and UTF-8 text stays intact.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace korvel_core::remote::error
