/*
 * RelPath keeps a normalised relative path as text with no leading slash, and a default RelPath
 * with empty text stands for the root. The constructor drops empty, ".", ".." and NUL-containing
 * segments. join and rebased build their result through the constructor, so their output is
 * normalised too. Parent, name and descendant checks then work on plain slash positions in that
 * text.
 */
#include "korvel_core/path.hpp"

#include <ostream>

namespace korvel_core::path {

RelPath::RelPath(std::string_view text) {
  text_.reserve(text.size());
  std::size_t start = 0;
  // The `<=` bound lets the piece after the last slash be seen, e.g. "a//./b/../c" becomes
  // "a/b/c"; ".." is dropped, not resolved.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    bool drop = piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos;
    if (!drop) {
      if (!text_.empty()) text_.push_back('/');
      text_.append(piece);
    }
    start = end + 1;
  }
}

RelPath RelPath::join(std::string_view name) const {
  // At the root the name alone is parsed, so join("x/y") is still normalised.
  if (is_root()) return RelPath(name);
  std::string joined;
  joined.reserve(text_.size() + 1 + name.size());
  joined.append(text_).push_back('/');
  joined.append(name);
  return RelPath(joined);
}

RelPath RelPath::parent_or_root() const {
  // Without a slash the path has one segment, and its parent is the empty root path.
  auto slash = text_.rfind('/');
  RelPath parent;
  if (slash != std::string::npos) parent.text_ = text_.substr(0, slash);
  return parent;
}

std::string_view RelPath::name() const {
  auto slash = text_.rfind('/');
  std::string_view all = text_;
  return slash == std::string::npos ? all : all.substr(slash + 1);
}

bool RelPath::is_descendant_of(const RelPath& ancestor) const {
  const auto& a = ancestor.text_;
  // A slash must follow the prefix, so "ab" is not beneath "a" and no path is its own descendant.
  return a.size() < text_.size() && text_.compare(0, a.size(), a) == 0 && text_[a.size()] == '/';
}

RelPath RelPath::rebased(const RelPath& from, const RelPath& to) const {
  // This path is taken to start with `from`; the rest, slash included, goes after `to` and is
  // re-parsed, so "a/b/c" rebased from "a" to "d" gives "d/b/c".
  return RelPath(to.text_ + text_.substr(from.text_.size()));
}

std::string RelPath::as_file() const { return "/" + text_; }

std::string RelPath::as_dir() const { return is_root() ? std::string("/") : "/" + text_ + "/"; }

std::ostream& operator<<(std::ostream& os, const RelPath& p) { return os << p.str(); }

}  // namespace korvel_core::path
