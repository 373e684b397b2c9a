#pragma once
// A panel of the test's own in a Desktop session: a StatusNotifier watcher
// (support/panel.py) that owns its name before the program under test
// starts, and the calls a panel makes on an indicator it hosts: its
// properties, its menu's layout, clicks on menu items. The watcher stops
// with the object.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop.hpp"

namespace korvel_test {

class Panel {
 public:
  // Starts the watcher and waits until it owns the watcher name.
  explicit Panel(const Desktop& desktop);

  struct Item {
    std::string bus;
    std::string path;
  };
  // The newest item that registered, waiting up to `limit` for one.
  std::optional<Item> item(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The item's properties (texts, numbers and flags), by name.
  std::map<std::string, std::string> properties(const Item& item) const;

  struct Entry {
    int id = 0;
    std::string type;  // "standard" or "separator"
    std::string label;
    std::string toggle_type;   // "checkmark" for a check item
    std::string toggle_state;  // "0" or "1" for a check item
  };
  // The visible top-level entries of the item's menu, in order.
  std::vector<Entry> menu(const Item& item) const;
  // Labels (a separator as "-") of the menu, for comparing whole menus.
  std::vector<std::string> labels(const Item& item) const;
  // Clicks the entry with this label; false when there is none.
  bool click(const Item& item, const std::string& label) const;

 private:
  std::vector<std::string> query(const std::vector<std::string>& args) const;

  const Desktop& desktop_;
  std::filesystem::path registrations_;
  Child watcher_;
};

}  // namespace korvel_test
