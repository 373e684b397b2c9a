#pragma once
// Folding idle journal plans and newly released operations into the list of
// server actions that brings the server to the new local state.

#include <set>
#include <utility>
#include <vector>

#include "korvel_core/model.hpp"

namespace korvel_core::model {

// Pure: reads no clock, file or table, and never fails.
std::vector<Plan> coalesce(const std::vector<Plan>& old, const std::vector<Operation>& ops,
                           const Observed& observed);

// Every source of the (source, destination) pairs that lies on a closed chain.
std::set<RelPath> cycle_members(const std::vector<std::pair<RelPath, RelPath>>& pairs);

}  // namespace korvel_core::model
