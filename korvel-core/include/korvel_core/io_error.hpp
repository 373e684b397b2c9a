#pragma once
// IoError: an operating-system error as the engine and the mount pass it on,
// reduced to the errno value the kernel will see. A remote failure that has
// no errno of its own travels as EIO and keeps the remote Error inside, so a
// caller further up can take it back out and act on it.

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>

#include "korvel_core/remote/error.hpp"

namespace korvel_core {

class IoError {
 public:
  enum class Kind { NotFound, PermissionDenied, Other };

  // From an errno value, with the system's text for it. ENOENT is of kind
  // not found, EACCES and EPERM of kind permission denied.
  static IoError os(int code);
  // An errno value with a text of the caller's choosing.
  static IoError with_text(int code, std::string text);
  static IoError not_found() { return IoError(Kind::NotFound, ENOENT, {}, std::nullopt); }
  static IoError permission_denied() { return IoError(Kind::PermissionDenied, EACCES, {}, std::nullopt); }

  // NotFound and PermissionDenied become the bare kinds; every other variant
  // is kept whole under the kind other, errno EIO.
  IoError(remote::error::Error error);

  Kind kind() const { return kind_; }
  // The errno value to hand to the kernel (never 0).
  int code() const { return code_; }
  // The remote error carried by the kind other, when it came from one.
  const remote::error::Error* remote() const { return remote_ ? &*remote_ : nullptr; }

  std::string to_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int code, std::string text, std::optional<remote::error::Error> remote)
      : kind_(kind), code_(code), text_(std::move(text)), remote_(std::move(remote)) {}

  Kind kind_;
  int code_;
  std::string text_;
  std::optional<remote::error::Error> remote_;
};

// The way back, by kind alone: not found and permission denied map to their
// variants, any other kind to Api with the error's display text. A carried
// remote error is not returned as it was (remote() gives it): it failed some
// other operation, and taken as is it could pass for this one's outcome, such
// as a precondition failure read as an upload conflict.
remote::error::Error to_remote(const IoError& error);

inline std::string to_string(const IoError& e) { return e.to_string(); }

}  // namespace korvel_core

template <>
struct fmt::formatter<korvel_core::IoError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvel_core::IoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
