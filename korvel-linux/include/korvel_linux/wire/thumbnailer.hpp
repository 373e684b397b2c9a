#pragma once
// The thumbnailer guard: desktop thumbnail generators open every file they
// see, which would download whole folders. They may open images only, and
// are served the server's preview instead of the file.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace korvel_linux::wire {

// The file name of the process's executable; none when it cannot be read or
// is not UTF-8.
std::optional<std::string> executable_name(pid_t pid);
// A name ending in "thumbnailer", or "tumblerd".
bool is_thumbnailer(std::string_view executable);
// The file name ends in .jpg, .jpeg or .png, in any case.
bool is_image(std::string_view name);

}  // namespace korvel_linux::wire
