// The local half of the adapter's construction: cache tree and deletion queue.

#include "korvel_linux/adapter/local.hpp"

namespace korvel_linux::adapter {

Expected<Local, IoError> open_local(const std::filesystem::path& data_dir, std::shared_ptr<const Clock> clock) {
  auto tree = CacheTree::create(data_dir, clock);
  if (!tree) return korvel_core::unexpected(std::move(tree).error());
  auto queue = deletes::Deletes::open(data_dir / deletes::file_name, std::move(clock));
  if (!queue) return korvel_core::unexpected(std::move(queue).error());
  for (const RelPath& dir : queue->dirs()) tree->drop(dir.parent_or_root(), dir.name(), true);
  return Local{std::move(*tree), std::move(*queue)};
}

}  // namespace korvel_linux::adapter
