/*
 * Parses the command line with CLI11 into `Args`: an optional positional mount path and an
 * optional `--data` folder. A help request or a parse error becomes a `Stop` instead, with status
 * 0 and the help text, or status 2 and an error message followed by the usage line.
 */
#include "korvel_gtk/app/args.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace korvel_gtk::app {
namespace {

// Falls back to "korvel" when there is no argv[0] or its last component is empty; for example
// "/usr/bin/" yields an empty filename, while "/usr/bin/korvel-gtk" yields "korvel-gtk".
std::string program_name(int argc, const char* const* argv) {
  if (argc < 1 || !argv[0]) return "korvel";
  auto name = std::filesystem::path(argv[0]).filename().string();
  return name.empty() ? "korvel" : name;
}

}  // namespace

korvel_core::Expected<Args, Stop> parse_args(int argc, const char* const* argv) {
  const auto name = program_name(argc, argv);
  CLI::App app("Quorvanta drive client", name);
  app.footer(environment_help);
  auto formatter = std::make_shared<CLI::Formatter>();
  formatter->column_width(20);
  app.formatter(formatter);

  std::string mount;
  std::string data;
  // The empty type name leaves the positional without a placeholder in the help text.
  auto* mount_option = app.add_option("MOUNT", mount)->type_name("");
  auto* data_option = app.add_option("--data", data)->type_name("DATA");

  // CLI11 takes the arguments in reverse order, without the program name.
  std::vector<std::string> rest;
  for (int i = argc - 1; i >= 1; --i) rest.emplace_back(argv[i]);
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    // A help request is caught before any other parse error, so it ends with status 0 and the help
    // as its text.
    return korvel_core::unexpected(Stop{0, app.help(), {}});
  } catch (const CLI::ParseError& e) {
    // The usage line is built with the same formatter and name as the help, so the error output
    // matches it.
    std::string usage = formatter->make_usage(&app, name);
    return korvel_core::unexpected(
        Stop{2, {}, fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", e.what(), usage)});
  }

  Args args;
  // `count()` tells an option given as an empty string apart from one not given: "--data ''" still
  // sets `args.data`, to an empty path.
  if (mount_option->count() > 0) args.mount = mount;
  if (data_option->count() > 0) args.data = data;
  return args;
}

}  // namespace korvel_gtk::app
