/*
 * Converts short operation lines into model operations, and renders a state's journal plans and
 * pending operations through model::render, so tests can compare plain texts.
 */
#include "support/journal.hpp"

#include <sstream>

namespace korvel_test {

namespace model = korvel_core::model;

Operation parse_op(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string verb, a, b;
  in >> verb >> a >> b;
  if (verb == "c") return model::op::Create{RelPath(a)};
  if (verb == "w") return model::op::Write{RelPath(a)};
  if (verb == "mv") return model::op::Move{RelPath(a), RelPath(b)};
  // An unknown verb fails the test but still yields a Remove of the first word, so parsing carries
  // on.
  if (verb != "rm") ADD_FAILURE() << "bad operation: " << line;
  return model::op::Remove{RelPath(a)};
}

std::string plans_text(const engine::state::State& state) {
  std::vector<model::Plan> plans;
  for (const auto& [seq, entry] : state.journal.plans) plans.push_back(entry.plan);
  return model::render(plans);
}

std::string pending_text(const engine::state::State& state) {
  std::vector<Operation> ops;
  for (const auto& [t, op] : state.journal.pending) ops.push_back(op);
  return model::render(ops);
}

}  // namespace korvel_test
