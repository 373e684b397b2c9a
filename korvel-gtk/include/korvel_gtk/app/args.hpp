#pragma once
// The command line: `korvel [--data DATA] [MOUNT]`. Values are taken as paths
// exactly as passed, whatever their encoding.

#include <filesystem>
#include <optional>

#include "korvel_core/expected.hpp"
#include "korvel_gtk/app/error.hpp"

namespace korvel_gtk::app {

struct Args {
  std::optional<std::filesystem::path> mount;  // MOUNT
  std::optional<std::filesystem::path> data;   // --data DATA
};

// The help text ends with this block.
inline constexpr const char* environment_help =
    "Environment:\n"
    "  QUORVANTA_SERVER  server to sign in to\n"
    "  QUORVANTA_TOKEN   session token, skips the sign in (needs QUORVANTA_SERVER)";

// The parsed arguments, or how the program ends instead: a help request
// (status 0, the help on standard output) or a usage error (status 2, the
// message and the usage on standard error). Usage lines name the program by
// the file name it was started under.
korvel_core::Expected<Args, Stop> parse_args(int argc, const char* const* argv);

}  // namespace korvel_gtk::app
