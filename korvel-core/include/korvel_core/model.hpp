#pragma once
// The small value records the sync machinery thinks in: what was last seen of
// a remote file, what happened locally, what must be done on the server, and
// what a path will hold once pending work is done.

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvel_core/path.hpp"
#include "korvel_core/remote/file.hpp"

namespace korvel_core::model {

using path::RelPath;

// Size and modification time (whole seconds since the epoch) of a remote
// file; their equality is the whole test of whether a cached copy is current.
struct Observation {
  std::uint64_t size = 0;
  std::uint64_t time = 0;

  // Times before the epoch or absent become 0; fractions are dropped.
  static Observation make(std::uint64_t size, std::optional<std::chrono::system_clock::time_point> time);
  static Observation of(const remote::file::FileInfo& info);
  static Observation of_local(const struct ::stat& meta);

  friend bool operator==(const Observation&, const Observation&) = default;
};

// The ledger's map of what was last seen on the server, ordered by path.
using Observed = std::map<RelPath, Observation>;

namespace op {
struct Create {
  RelPath path;
  friend bool operator==(const Create&, const Create&) = default;
};
struct Write {
  RelPath path;
  friend bool operator==(const Write&, const Write&) = default;
};
struct Move {
  RelPath from;
  RelPath to;
  friend bool operator==(const Move&, const Move&) = default;
};
struct Remove {
  RelPath path;
  friend bool operator==(const Remove&, const Remove&) = default;
};
}  // namespace op

// One local file-system event. Folder removals are never operations.
struct Operation {
  using Variant = std::variant<op::Create, op::Write, op::Move, op::Remove>;
  Variant v;

  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  Operation(T&& x) : v(std::forward<T>(x)) {}

  friend bool operator==(const Operation&, const Operation&) = default;
};

namespace plan {
struct Save {
  std::optional<Observation> known;  // the server's version when the plan was made; absent: new file
  RelPath path;
  std::optional<RelPath> base;  // another path whose remote file may serve as delta base
  friend bool operator==(const Save&, const Save&) = default;
};
struct Move {
  RelPath from;
  RelPath to;
  Observation seen;  // observation of `from`, which the file keeps under its new name
  friend bool operator==(const Move&, const Move&) = default;
};
struct Remove {
  RelPath path;
  bool dir = false;
  friend bool operator==(const Remove&, const Remove&) = default;
};
}  // namespace plan

// One action to be done on the server, kept in the journal.
struct Plan {
  using Variant = std::variant<plan::Save, plan::Move, plan::Remove>;
  Variant v;

  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  Plan(T&& x) : v(std::forward<T>(x)) {}

  // Save: path, then base when present. Move: from, then to. Remove: path.
  std::vector<const RelPath*> paths() const;
  // One of `paths` equals p, or lies under p, or p lies under it.
  bool touches(const RelPath& p) const;
  // The journal's letter: 's', 'm', 'r' or 'd'.
  char letter() const;

  friend bool operator==(const Plan&, const Plan&) = default;
};

namespace fate {
struct Gone {
  friend bool operator==(const Gone&, const Gone&) = default;
};
struct Upstream {
  RelPath upstream;  // where the remote file still is
  Observation seen;
  friend bool operator==(const Upstream&, const Upstream&) = default;
};
}  // namespace fate

// What a path will hold on the server once all pending work has been done.
struct Fate {
  using Variant = std::variant<fate::Gone, fate::Upstream>;
  Variant v;

  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  Fate(T&& x) : v(std::forward<T>(x)) {}

  friend bool operator==(const Fate&, const Fate&) = default;
};

std::string to_string(const Operation& op);
std::string to_string(const Plan& plan);
// Display texts joined by ", "; empty text for an empty list.
std::string render(const std::vector<Operation>& ops);
std::string render(const std::vector<Plan>& plans);

bool contains(const std::vector<Operation>& ops, const Operation& op);

}  // namespace korvel_core::model

template <>
struct fmt::formatter<korvel_core::model::Operation> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvel_core::model::Operation& op, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvel_core::model::to_string(op), ctx);
  }
};

template <>
struct fmt::formatter<korvel_core::model::Plan> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvel_core::model::Plan& plan, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvel_core::model::to_string(plan), ctx);
  }
};
