/*
 * Holds helpers for the sync model. They turn remote and local file metadata into size-and-seconds
 * observations, list the paths a plan names, and render operations and plans as short text.
 * Operations and plans are variants, each visited with an overloaded lambda set. paths() feeds
 * touches(), and the to_string overloads feed render through join_display.
 */
#include "korvel_core/model.hpp"

#include "korvel_core/overloaded.hpp"

namespace korvel_core::model {
namespace {

// A missing or pre-epoch time collapses to 0, so a time 5 s before the epoch and an absent time
// give the same observation.
std::uint64_t epoch_seconds(std::optional<std::chrono::system_clock::time_point> time) {
  if (!time) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

template <typename List>
std::string join_display(const List& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += to_string(item);
  }
  return out;
}

}  // namespace

Observation Observation::make(std::uint64_t size, std::optional<std::chrono::system_clock::time_point> time) {
  return {size, epoch_seconds(time)};
}

Observation Observation::of(const remote::file::FileInfo& info) {
  // An unknown remote size counts as 0.
  return make(info.size.value_or(0), info.mtime);
}

Observation Observation::of_local(const struct ::stat& meta) {
  // Only whole seconds are kept, the same precision epoch_seconds gives remote times.
  std::uint64_t time = meta.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(meta.st_mtim.tv_sec);
  return {static_cast<std::uint64_t>(meta.st_size), time};
}

// The pointers refer into this plan's variant and are valid only while the plan lives unchanged; a
// Save yields its base as well as its path.
std::vector<const RelPath*> Plan::paths() const {
  return std::visit(overloaded{
                        [](const plan::Save& s) {
                          std::vector<const RelPath*> out{&s.path};
                          if (s.base) out.push_back(&*s.base);
                          return out;
                        },
                        [](const plan::Move& m) {
                          return std::vector<const RelPath*>{&m.from, &m.to};
                        },
                        [](const plan::Remove& r) { return std::vector<const RelPath*>{&r.path}; },
                    },
                    v);
}

bool Plan::touches(const RelPath& p) const {
  for (const RelPath* q : paths())
    if (*q == p || p.is_descendant_of(*q) || q->is_descendant_of(p)) return true;
  return false;
}

// A Remove gets 'd' when it is for a directory and 'r' otherwise.
char Plan::letter() const {
  return std::visit(overloaded{
                        [](const plan::Save&) { return 's'; },
                        [](const plan::Move&) { return 'm'; },
                        [](const plan::Remove& r) { return r.dir ? 'd' : 'r'; },
                    },
                    v);
}

std::string to_string(const Operation& op) {
  return std::visit(overloaded{
                        [](const op::Create& c) { return fmt::format("c {}", c.path); },
                        [](const op::Write& w) { return fmt::format("w {}", w.path); },
                        [](const op::Move& m) { return fmt::format("mv {}->{}", m.from, m.to); },
                        [](const op::Remove& r) { return fmt::format("rm {}", r.path); },
                    },
                    op.v);
}

std::string to_string(const Plan& plan) {
  return std::visit(
      overloaded{
          [](const plan::Save& s) {
            std::string out = fmt::format("save {}", s.path);
            // An unknown Save is marked new, and a base follows "<", e.g. "save a/x (new) <a/y".
            if (!s.known) out += " (new)";
            if (s.base) out += fmt::format(" <{}", *s.base);
            return out;
          },
          [](const plan::Move& m) { return fmt::format("move {}->{}", m.from, m.to); },
          [](const plan::Remove& r) { return fmt::format("{} {}", r.dir ? "rmdir" : "remove", r.path); },
      },
      plan.v);
}

// Both overloads go through join_display, which picks the to_string overload for the element type.
std::string render(const std::vector<Operation>& ops) { return join_display(ops); }
std::string render(const std::vector<Plan>& plans) { return join_display(plans); }

// A linear scan using Operation equality.
bool contains(const std::vector<Operation>& ops, const Operation& op) {
  for (const auto& o : ops)
    if (o == op) return true;
  return false;
}

}  // namespace korvel_core::model
