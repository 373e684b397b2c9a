/*
 * Turns argv into the program's `Init`, or into a `Stop` that ends it. The steps run in a fixed
 * order: parse the arguments, create the data folder, take the instance lock, open the log, choose
 * the boot. A second instance is therefore refused before it opens the log. Each failure after
 * parsing becomes a failure `Stop`.
 */
#include "korvel_gtk/app.hpp"

#include <cstdlib>

#include "korvel_gtk/app/args.hpp"
#include "korvel_gtk/app/data_dir.hpp"
#include "korvel_gtk/app/instance_lock.hpp"
#include "korvel_gtk/log.hpp"

namespace korvel_gtk::app {

korvel_core::Expected<Init, Stop> init(int argc, const char* const* argv) {
  auto args = parse_args(argc, argv);
  // A help or parse `Stop` passes through unchanged.
  if (!args) return korvel_core::unexpected(std::move(args).error());

  auto data = args->data ? *args->data : default_data();
  if (auto made = create_data_dir(data); !made) return korvel_core::unexpected(Stop::failure(made.error()));
  if (auto locked = instance_lock(data); !locked)
    return korvel_core::unexpected(Stop::failure(locked.error()));
  // The error names the log file's path with the OS message, e.g. "<data>/korvel.log: Permission
  // denied (os error 13)".
  if (auto logging = log::init(data); !logging)
    return korvel_core::unexpected(Stop::failure(
        Error::text((data / "korvel.log").string() + ": " + Error::os(logging.error().code()).display())));

  auto choice = choose_boot(data);
  if (!choice) return korvel_core::unexpected(Stop::failure(choice.error()));

  std::filesystem::path mount;
  if (args->mount) {
    mount = *args->mount;
  } else {
    // With HOME unset the mount becomes a relative path under the working directory.
    const char* home = std::getenv("HOME");
    mount = std::filesystem::path(home ? home : "") / "Quorvanta";
  }
  // Recorded separately, because `data` always holds a path by now, even when it came from the
  // default.
  const bool data_given = args->data.has_value();
  return Init{std::move(choice->boot), std::move(mount), std::move(data), std::move(choice->prefill), data_given};
}

}  // namespace korvel_gtk::app
