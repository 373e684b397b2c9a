#pragma once
// The data directory: cache, ledger, configuration, lock and log live there.

#include <filesystem>

#include "korvel_core/expected.hpp"
#include "korvel_gtk/app/error.hpp"

namespace korvel_gtk::app {

// "quorvanta" under XDG_DATA_HOME when that is set (even empty), else under
// ".local/share" in HOME when that is set, else under ".". Nothing is checked:
// an empty variable gives a path relative to the working directory.
std::filesystem::path default_data();

// Creates the directory and its missing parents. The directory itself is made
// 0700, since it holds the session token and copies of the user's files; the
// parents get the usual mode, and a directory that exists keeps its mode.
korvel_core::Expected<void, Error> create_data_dir(const std::filesystem::path& dir);

}  // namespace korvel_gtk::app
