#pragma once
// What one opening of the dashboard shares between its timer, its list and
// its row menu, and the step that brings the window up to date.

#include <gtk/gtk.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel_core/activity.hpp"

namespace korvel_gtk::gui::dashboard {

class Opening {
 public:
  Opening(std::shared_ptr<korvel_core::activity::Activity> activity, GtkListBox* list, GtkLabel* left,
          GtkLabel* right, std::string tint);
  ~Opening();
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  // Sets the header and, when the activity changed since the last step,
  // rebuilds every row. Does nothing once the list is gone.
  void refresh();
  // Shows `activity` from now on (a new session's), rows and all.
  void follow(std::shared_ptr<korvel_core::activity::Activity> activity);

  korvel_core::activity::Activity& activity() { return *activity_; }
  // The paths of the rows, in row order ("/" first, as the engine has them).
  const std::vector<std::string>& paths() const { return paths_; }
  // The path of the row last right-clicked.
  std::optional<std::string> selected;

 private:
  void rebuild_rows(GtkListBox* list, const korvel_core::activity::Snapshot& snapshot);
  GtkWidget* row(const korvel_core::activity::Transfer& transfer, bool first, bool last) const;

  std::shared_ptr<korvel_core::activity::Activity> activity_;
  GdkPixbuf* upload_image_ = nullptr;
  GdkPixbuf* download_image_ = nullptr;
  std::string tint_;
  GWeakRef list_;
  GtkLabel* left_;
  GtkLabel* right_;
  std::vector<std::string> paths_;
  // The first step always builds the list.
  std::uint64_t version_ = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace korvel_gtk::gui::dashboard
