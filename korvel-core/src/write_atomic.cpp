#include "korvel_core/write_atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "korvel_core/fd.hpp"

namespace korvel_core {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The text of the symbolic link at `link`, whose lstat gave `size`.
Expected<std::string, std::error_code> read_link(const std::filesystem::path& link, off_t size) {
  // The size is only a hint: the link may be replaced between the two calls.
  std::string text(static_cast<std::size_t>(size > 0 ? size : 64) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
    if (n < 0) return unexpected(last_error());
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

}  // namespace

Expected<std::filesystem::path, std::error_code> link_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int hops = 0;; ++hops) {
    struct ::stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;
      return unexpected(last_error());
    }
    if (!S_ISLNK(st.st_mode)) return at;
    if (hops == max_link_hops) return unexpected(std::error_code(ELOOP, std::generic_category()));
    auto text = read_link(at, st.st_size);
    if (!text) return unexpected(text.error());
    std::filesystem::path next(std::move(*text));
    // Joined as text, not normalised: ".." after a linked folder means the
    // folder above the link's real target, which only the kernel can know.
    at = next.is_absolute() ? std::move(next) : at.parent_path() / next;
  }
}

Expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // Replacing the link itself would turn it into a plain file and leave its
  // target (a user's dotfiles, say) holding the old content, a signed-out
  // token among it. The temporary file goes beside the target, so the rename
  // stays within one folder and one file system.
  auto target = link_target(path);
  if (!target) return unexpected(target.error());
  const std::string tmp = target->native() + ".tmp";

  // O_NOFOLLOW: a symbolic link planted under the temporary name must not
  // redirect the secret it is about to hold.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return unexpected(last_error());
  // The mode given to open only applies to a new file; a leftover one keeps
  // whatever it had, and the content may be a session token.
  if (::fchmod(fd.get(), 0600) != 0) return unexpected(last_error());

  if (auto written = write_full(fd.get(), bytes); !written)
    return unexpected(std::error_code(written.error().code(), std::generic_category()));
  if (::fsync(fd.get()) != 0) return unexpected(last_error());
  // A close can report a delayed write error (network file systems).
  if (::close(fd.release()) != 0) return unexpected(last_error());
  if (::rename(tmp.c_str(), target->c_str()) != 0) return unexpected(last_error());
  return {};
}

}  // namespace korvel_core
