// The dashboard's refresh step: the header every time, the rows only when the
// activity record changed, and then all of them anew.

#include "refresh.hpp"

#include <fmt/format.h>

#include "korvel_gtk/gui/dashboard/rows.hpp"
#include "korvel_gtk/gui/dashboard/transfer_icon.hpp"

namespace korvel_gtk::gui::dashboard {

namespace activity = korvel_core::activity;

namespace {

constexpr std::size_t sparkline_width = 24;

void set_margins(GtkWidget* w, int start, int end, int top, int bottom) {
  gtk_widget_set_margin_start(w, start);
  gtk_widget_set_margin_end(w, end);
  gtk_widget_set_margin_top(w, top);
  gtk_widget_set_margin_bottom(w, bottom);
}

// Shown alone when there are no transfers; it is neither activatable nor selectable, so it cannot
// be picked like a transfer row.
GtkWidget* empty_row() {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), "<span size=\"xx-large\" alpha=\"35%\">⊘</span>");
  gtk_widget_set_margin_top(label, 64);
  GtkWidget* row = gtk_list_box_row_new();
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
  gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
  gtk_container_add(GTK_CONTAINER(row), label);
  return row;
}

}  // namespace

// The header labels are referenced for the object's lifetime, while the list is held only weakly,
// so destroying the list turns `refresh` into a no-op. Both icons are built once with the tint and
// shared by every row; either may be null, which the destructor checks.
Opening::Opening(std::shared_ptr<activity::Activity> activity, GtkListBox* list, GtkLabel* left,
                 GtkLabel* right, std::string tint)
    : activity_(std::move(activity)),
      upload_image_(transfer_icon(activity::upload, tint)),
      download_image_(transfer_icon(activity::download, tint)),
      tint_(std::move(tint)),
      left_(GTK_LABEL(g_object_ref(left))),
      right_(GTK_LABEL(g_object_ref(right))) {
  g_weak_ref_init(&list_, list);
}

Opening::~Opening() {
  g_weak_ref_clear(&list_);
  g_object_unref(left_);
  g_object_unref(right_);
  if (upload_image_) g_object_unref(upload_image_);
  if (download_image_) g_object_unref(download_image_);
}

void Opening::refresh() {
  // Returns a strong reference or null; the reference is released at the end of `refresh`.
  auto* list = static_cast<GtkListBox*>(g_weak_ref_get(&list_));
  if (!list) return;
  const activity::Snapshot snapshot = activity_->snapshot();
  // The header labels are rewritten on every call, since the rates move even when the record's
  // version does not.
  gtk_label_set_markup(left_,
                       fmt::format("<tt>{}</tt>", activity::sparkline(snapshot, sparkline_width)).c_str());
  gtk_label_set_markup(right_, fmt::format("<tt>{}</tt>", activity::rate_line(snapshot)).c_str());
  if (snapshot.version != version_) {
    version_ = snapshot.version;
    rebuild_rows(list, snapshot);
  }
  g_object_unref(list);
}

void Opening::follow(std::shared_ptr<activity::Activity> activity) {
  activity_ = std::move(activity);
  // The new record's versions count on their own: the rows are built anew
  // whatever its version.
  version_ = std::numeric_limits<std::uint64_t>::max();
  // The selection named a row of the old record, which may not exist in the new one.
  selected.reset();
  refresh();
}

void Opening::rebuild_rows(GtkListBox* list, const activity::Snapshot& snapshot) {
  // Every old row is destroyed first, the placeholder included.
  GList* old = gtk_container_get_children(GTK_CONTAINER(list));
  for (GList* it = old; it; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
  g_list_free(old);

  // `paths_` stays parallel to the list: entry i is the path of row i, and it is empty while the
  // placeholder is shown.
  paths_.clear();
  if (snapshot.transfers.empty()) {
    gtk_container_add(GTK_CONTAINER(list), empty_row());
  } else {
    const auto ordered = in_row_order(snapshot.transfers);
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      // Outer edges get 9 px and inner edges 3 px; three rows get top/bottom margins of 9/3, 3/3
      // and 3/9, and a single row gets 9/9.
      gtk_container_add(GTK_CONTAINER(list), row(ordered[i], i == 0, i + 1 == ordered.size()));
      paths_.push_back(ordered[i].path);
    }
  }
  // New widgets start hidden, so without this the rebuilt list would appear empty.
  gtk_widget_show_all(GTK_WIDGET(list));
}

GtkWidget* Opening::row(const activity::Transfer& transfer, bool first, bool last) const {
  GtkWidget* name = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(name), name_markup(transfer.path, tint_).c_str());
  gtk_label_set_xalign(GTK_LABEL(name), 0);
  gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_MIDDLE);

  GtkWidget* line = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(line), line_markup(row_line(transfer)).c_str());
  gtk_label_set_xalign(GTK_LABEL(line), 0);
  gtk_label_set_ellipsize(GTK_LABEL(line), PANGO_ELLIPSIZE_END);

  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(texts), name, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(texts), line, FALSE, FALSE, 0);

  // Upload transfers get the upload icon; every other direction gets the download icon.
  GdkPixbuf* image = transfer.direction == activity::upload ? upload_image_ : download_image_;
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 9);
  gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(image), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), texts, TRUE, TRUE, 0);
  set_margins(box, 9, 9, first ? 9 : 3, last ? 9 : 3);

  GtkWidget* row = gtk_list_box_row_new();
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
  gtk_container_add(GTK_CONTAINER(row), box);
  return row;
}

}  // namespace korvel_gtk::gui::dashboard
