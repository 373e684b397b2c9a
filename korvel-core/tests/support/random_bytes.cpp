/*
 * Makes n seeded pseudo-random bytes, the same for the same seed, and gives the vector form by
 * copying the string form.
 */
#include "support/random_bytes.hpp"

#include <random>

namespace korvel_test {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // Each byte takes only the low eight bits of one 32-bit draw of the engine.
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::vector<std::uint8_t> random_byte_vector(std::size_t n, unsigned seed) {
  const std::string bytes = random_bytes(n, seed);
  return {bytes.begin(), bytes.end()};
}

}  // namespace korvel_test
