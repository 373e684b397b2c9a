// One batch of remote changes.

#include "korvel_core/engine/changes.hpp"

#include <string_view>

namespace korvel_core::engine {
namespace {

// No NUL byte and no ".." component; "." and empty components are dropped
// by the normalisation that follows.
bool acceptable(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    auto slash = text.find('/', start);
    auto piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

void RemoteChanges::add(remote::quorvanta::WatchMessage message) {
  if (!acceptable(message.path)) return;
  const auto& op = message.op;
  const bool single = op == "save" || op == "touch" || op == "mkdir" || op == "rm";
  if (!single && op != "mv") return;
  if (op == "mv" && (!message.target || message.target->empty() || !acceptable(*message.target))) return;
  auto take = [&](std::string_view text) {
    RelPath rel(text);
    dirs.insert(rel.parent_or_root());
    ++reports[rel];
    paths.insert(std::move(rel));
  };
  take(message.path);
  if (op == "mv") take(*message.target);
}

bool RemoteChanges::affects(const RelPath& path) const {
  if (dirs.contains(path)) return true;
  if (paths.contains(RelPath()) || paths.contains(path)) return true;
  // The path lies under a changed path when one of its ancestors is one.
  for (RelPath a = path.parent_or_root(); !a.is_root(); a = a.parent_or_root())
    if (paths.contains(a)) return true;
  return false;
}

}  // namespace korvel_core::engine
