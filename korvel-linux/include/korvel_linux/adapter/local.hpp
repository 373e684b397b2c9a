#pragma once
// The adapter's construction up to the start of the engine: the cache
// folder and cache tree, and the queued folder deletions read back and
// hidden in the listing cache, so that folders deleted before a restart and
// not yet removed on the server stay out of sight.

#include <filesystem>
#include <memory>

#include "korvel_core/async/clock.hpp"
#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"
#include "korvel_linux/adapter/cache_tree.hpp"
#include "korvel_linux/adapter/deletes.hpp"

namespace korvel_linux::adapter {

struct Local {
  CacheTree tree;  // the engine takes it over; copies share its listings
  deletes::Deletes deletes;
};

// Creates the cache folder, builds the cache tree over `data_dir`, opens
// `rmdir.json` there and gives each queued folder a folder tombstone in its
// parent's entry. The first failing step's error otherwise.
Expected<Local, IoError> open_local(const std::filesystem::path& data_dir,
                                    std::shared_ptr<const Clock> clock = korvel_core::async::clock::steady());

}  // namespace korvel_linux::adapter
