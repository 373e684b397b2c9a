// The tests' StatusNotifier panel: support/panel.py run with the system's
// Python (the one with gi) in the test's session.

#include "support/panel.hpp"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/eventually.hpp"
#include "support/tempdir.hpp"

namespace korvel_test {
namespace {

const std::string script = std::string(KORVEL_GTK_TEST_DIR) + "/support/panel.py";
constexpr const char* python = "/usr/bin/python3";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> split(const std::string& line, char by) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, by)) out.push_back(part);
  if (!line.empty() && line.back() == by) out.emplace_back();
  return out;
}

}  // namespace

Panel::Panel(const Desktop& desktop) : desktop_(desktop), registrations_(desktop.dir() / "registrations") {
  watcher_ = Child::start({python, script, "watch", registrations_.string()}, desktop.log());
  const bool owned = eventually(
      [&] {
        std::error_code ec;
        return std::filesystem::exists(registrations_, ec) && read_file(registrations_).find("OWNED") == 0;
      },
      std::chrono::seconds(20));
  if (!owned) throw std::runtime_error("the watcher did not take its name; see " + desktop.log().string());
}

std::optional<Panel::Item> Panel::item(std::chrono::milliseconds limit) const {
  std::optional<Item> found;
  eventually(
      [&] {
        for (const auto& line : lines(read_file(registrations_))) {
          auto parts = split(line, ' ');
          if (parts.size() == 2) found = Item{parts[0], parts[1]};
        }
        return found.has_value();
      },
      limit);
  return found;
}

std::vector<std::string> Panel::query(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {python, script};
  argv.insert(argv.end(), args.begin(), args.end());
  return lines(desktop_.run(argv).out);
}

std::map<std::string, std::string> Panel::properties(const Item& item) const {
  std::map<std::string, std::string> out;
  for (const auto& line : query({"props", item.bus, item.path})) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::vector<Panel::Entry> Panel::menu(const Item& item) const {
  const auto menu_path = properties(item)["Menu"];
  std::vector<Entry> out;
  for (const auto& line : query({"layout", item.bus, menu_path})) {
    auto f = split(line, '|');
    if (f.size() != 5) continue;
    out.push_back(Entry{std::stoi(f[0]), f[1], f[2], f[3], f[4]});
  }
  return out;
}

std::vector<std::string> Panel::labels(const Item& item) const {
  std::vector<std::string> out;
  for (const auto& e : menu(item)) out.push_back(e.type == "separator" ? "-" : e.label);
  return out;
}

bool Panel::click(const Item& item, const std::string& label) const {
  // The tray builds its menu anew at each change of state, with new item
  // numbers; a panel follows the menu's LayoutUpdated signal. Here, a click
  // that named a number gone (it reached nothing), or a layout read while
  // the menu was being replaced, is tried again with the layout read anew.
  constexpr int tries = 20;
  constexpr int gone = 3;  // panel.py: the menu has no item of that number
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto menu_path = properties(item)["Menu"];
    for (const auto& e : menu(item)) {
      if (e.label != label) continue;
      const int status = desktop_.run({python, script, "click", item.bus, menu_path, std::to_string(e.id)}).status;
      if (status != gone) return status == 0;
      break;
    }
  }
  return false;
}

}  // namespace korvel_test
