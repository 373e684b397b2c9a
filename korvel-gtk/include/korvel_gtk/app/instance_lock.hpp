#pragma once
// One running program per data directory: an exclusive advisory lock on
// "korvel.lock" in it, held by an open descriptor until the process ends.

#include <filesystem>

#include "korvel_core/expected.hpp"
#include "korvel_gtk/app/error.hpp"

namespace korvel_gtk::app {

// Opens (creating, never truncating) `dir`/korvel.lock and locks it without
// waiting. On success the descriptor is kept open for the rest of the
// process's life and is not inherited by programs it starts. Errors:
// "korvel.lock: {}" when the file cannot be opened, "another instance is
// already running on {} — quit it first" (the directory as given) when the
// lock is taken.
korvel_core::Expected<void, Error> instance_lock(const std::filesystem::path& dir);

}  // namespace korvel_gtk::app
