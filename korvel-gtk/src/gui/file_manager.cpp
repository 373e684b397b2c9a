/*
 * Finds an installed application that opens folders and lists FileManager among its desktop
 * categories, preferring the default handler for folders, then launches it on one folder.
 * open_folder returns false only when no such application is found. A failed launch is logged at
 * debug level and still returns true.
 */
#include "korvel_gtk/gui/file_manager.hpp"

#include <gio/gdesktopappinfo.h>

#include <string_view>

#include "korvel_core/log.hpp"
#include "korvel_core/utf8.hpp"

namespace korvel_gtk::gui::file_manager {
namespace {

constexpr std::string_view log_target = "korvel_gtk::gui::file_manager";
constexpr const char* folder_type = "inode/directory";

}  // namespace

bool is_file_manager(GAppInfo* app) {
  const char* id = g_app_info_get_id(app);
  // An id that is absent or not valid UTF-8 counts as no file manager.
  if (!id || !korvel_core::utf8::valid(id)) return false;
  GDesktopAppInfo* entry = g_desktop_app_info_new(id);
  if (!entry) return false;
  bool found = false;
  if (const char* categories = g_desktop_app_info_get_categories(entry)) {
    std::string_view rest = categories;
    // Categories are separated by semicolons. In "System;FileManager;" the match is the second
    // field, and the trailing ';' leaves rest empty, which ends the loop.
    while (!found && !rest.empty()) {
      const auto end = rest.find(';');
      found = rest.substr(0, end) == "FileManager";
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  g_object_unref(entry);
  return found;
}

App find() {
  App preferred(g_app_info_get_default_for_type(folder_type, FALSE));
  if (preferred && is_file_manager(preferred.get())) return preferred;
  GList* all = g_app_info_get_all_for_type(folder_type);
  App chosen;
  for (GList* l = all; l && !chosen; l = l->next) {
    auto* app = static_cast<GAppInfo*>(l->data);
    // Takes its own reference, because g_list_free_full below drops the list's references.
    if (is_file_manager(app)) chosen.reset(G_APP_INFO(g_object_ref(app)));
  }
  g_list_free_full(all, g_object_unref);
  return chosen;
}

bool open_folder(const std::filesystem::path& folder) {
  App app = find();
  if (!app) return false;
  // The token left the program's environment at start; this keeps it out of
  // the file manager's even if something put it back.
  GAppLaunchContext* context = g_app_launch_context_new();
  g_app_launch_context_unsetenv(context, "QUORVANTA_TOKEN");
  GFile* file = g_file_new_for_path(folder.c_str());
  // A one-element list on the stack that holds only the file, so no list is allocated.
  GList files{file, nullptr, nullptr};
  GError* error = nullptr;
  if (!g_app_info_launch(app.get(), &files, context, &error)) {
    KLOG_DEBUG("cannot open {}: {}", folder.string(), error ? error->message : "?");
    g_clear_error(&error);
  }
  g_object_unref(file);
  g_object_unref(context);
  return true;
}

}  // namespace korvel_gtk::gui::file_manager
