#pragma once
// RelPath: the one key by which every part of the system names a file or
// folder of the mounted tree; normalised, relative, "/"-separated, and the
// empty text for the root.

#include <fmt/format.h>

#include <compare>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace korvel_core::path {

class RelPath {
 public:
  // The root.
  RelPath() = default;
  // Normalises `text`: splits on '/', drops empty, "." and ".." pieces (".."
  // is dropped, not resolved) and any piece holding a NUL byte, which no file
  // system call could carry; joins the rest with '/'.
  explicit RelPath(std::string_view text);

  RelPath join(std::string_view name) const;
  RelPath parent_or_root() const;
  std::string_view name() const;
  bool is_descendant_of(const RelPath& ancestor) const;
  // The path is `dir` or lies beneath it.
  bool is_within(const RelPath& dir) const { return *this == dir || is_descendant_of(dir); }
  // This path, which lies within the folder `from` (not the root), at the
  // same place within `to`: where it is once `from` is renamed to `to`.
  RelPath rebased(const RelPath& from, const RelPath& to) const;
  bool is_root() const { return text_.empty(); }

  std::string as_file() const;
  std::string as_dir() const;

  const std::string& str() const { return text_; }

  friend bool operator==(const RelPath&, const RelPath&) = default;
  friend std::strong_ordering operator<=>(const RelPath& a, const RelPath& b) {
    // Byte-wise, as memcmp: the subtree range queries of the ledger rely on it.
    int c = a.text_.compare(b.text_);
    return c < 0   ? std::strong_ordering::less
           : c > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
  }

 private:
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const RelPath& p);

}  // namespace korvel_core::path

template <>
struct std::hash<korvel_core::path::RelPath> {
  std::size_t operator()(const korvel_core::path::RelPath& p) const noexcept {
    return std::hash<std::string>{}(p.str());
  }
};

// Displays the path's text unchanged; width, fill and alignment have no effect.
template <>
struct fmt::formatter<korvel_core::path::RelPath> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename Ctx>
  auto format(const korvel_core::path::RelPath& p, Ctx& ctx) const {
    return std::copy(p.str().begin(), p.str().end(), ctx.out());
  }
};
