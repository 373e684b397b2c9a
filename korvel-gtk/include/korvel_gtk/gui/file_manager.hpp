#pragma once
// Browsing the mount: the desktop's file manager, found through GIO, opened
// on the mount folder.

#include <gio/gio.h>

#include <filesystem>
#include <memory>

namespace korvel_gtk::gui::file_manager {

struct Unref {
  void operator()(GAppInfo* app) const { g_object_unref(app); }
};
using App = std::unique_ptr<GAppInfo, Unref>;

// Whether the application's desktop entry has FileManager among its
// categories.
bool is_file_manager(GAppInfo* app);
// The default application for folders when it is a file manager, else the
// first file manager GIO lists for folders; none without one.
App find();
// Launches the file manager on `folder`. It gets the program's environment
// without the session token; a launch error is ignored. False when there was
// no file manager to launch.
bool open_folder(const std::filesystem::path& folder);

}  // namespace korvel_gtk::gui::file_manager
