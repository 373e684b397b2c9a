/*
 * Builds IoError values from OS error numbers and from remote errors, and turns them back into
 * text or remote errors. Not-found and permission failures get their own kind in both directions,
 * so they come back out of to_remote as the same remote error kind. Any other remote error is kept
 * whole, and its own text wins in to_string.
 */
#include "korvel_core/io_error.hpp"

#include <cstring>

namespace korvel_core {
namespace {

// EPERM joins EACCES as PermissionDenied; every other number is Other.
IoError::Kind kind_of(int code) {
  if (code == ENOENT) return IoError::Kind::NotFound;
  if (code == EACCES || code == EPERM) return IoError::Kind::PermissionDenied;
  return IoError::Kind::Other;
}

}  // namespace

IoError IoError::os(int code) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return with_text(code, fmt::format("{} (os error {})", text, code));
}

IoError IoError::with_text(int code, std::string text) {
  // A zero or negative code is replaced by EIO, so with_text(0, "x") keeps kind Other and code
  // EIO.
  if (code <= 0) code = EIO;
  return IoError(kind_of(code), code, std::move(text), std::nullopt);
}

IoError::IoError(remote::error::Error error) : kind_(Kind::Other), code_(EIO) {
  if (error.is<remote::error::NotFound>()) {
    kind_ = Kind::NotFound;
    code_ = ENOENT;
  } else if (error.is<remote::error::PermissionDenied>()) {
    kind_ = Kind::PermissionDenied;
    code_ = EACCES;
  } else {
    remote_ = std::move(error);
  }
}

std::string IoError::to_string() const {
  if (remote_) return remote_->to_string();
  // Text set through os or with_text comes before the kind's generic wording.
  if (!text_.empty()) return text_;
  switch (kind_) {
    case Kind::NotFound: return "entity not found";
    case Kind::PermissionDenied: return "permission denied";
    case Kind::Other: break;
  }
  return "other error";
}

remote::error::Error to_remote(const IoError& error) {
  switch (error.kind()) {
    case IoError::Kind::NotFound: return remote::error::NotFound{};
    case IoError::Kind::PermissionDenied: return remote::error::PermissionDenied{};
    case IoError::Kind::Other: break;
  }
  return remote::error::Error::api(error.to_string());
}

}  // namespace korvel_core
