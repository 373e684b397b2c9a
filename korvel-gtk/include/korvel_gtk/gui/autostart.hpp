#pragma once
// The autostart entry: a desktop entry that starts this program again, with
// the same mount folder and data folder, when the user signs in to the
// desktop. Desktops read it from $XDG_CONFIG_HOME/autostart, else from
// ~/.config/autostart.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel_gtk::gui::autostart {

// What the entry starts: the program, its mount folder, and the data folder
// when the program was started with --data (none: the default one).
struct Launch {
  std::filesystem::path program;
  std::filesystem::path mount;
  std::optional<std::filesystem::path> data;
};

// The folder of autostart entries: $XDG_CONFIG_HOME/autostart when that is an
// absolute path, else $HOME/.config/autostart when HOME is; none without
// either (there is then no entry to offer).
std::optional<std::filesystem::path> folder();
// The entry's file in `folder`.
std::filesystem::path entry_path(const std::filesystem::path& folder);

// One command-line argument of a desktop entry's Exec key: between double
// quotes, with ", `, $ and \ escaped by a backslash.
std::string quote_argument(std::string_view argument);
// A text as an Exec value is written in the file: backslashes doubled (and
// line breaks and tabs escaped) by the string rules of desktop entries, and
// % written as %% so that it is not read as a field code.
std::string escape_exec(std::string_view command);
// The entry's whole content. Paths that are not UTF-8 are written with
// U+FFFD in place of the bytes that are not.
std::string entry(const Launch& launch);

// The running program as the system reports it (empty when unknown).
std::filesystem::path running_program();

// Writes the entry (creating its folder) or removes it. A failure is logged
// as a warning; the answer is whether the entry exists afterwards.
bool enable(const std::filesystem::path& file, const Launch& launch);
bool disable(const std::filesystem::path& file);
// Whether the entry exists (a dangling link does not).
bool enabled(const std::filesystem::path& file);

}  // namespace korvel_gtk::gui::autostart
