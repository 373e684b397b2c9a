#pragma once
// Incompressible test content without a repeat a delta could find: the same
// bytes for the same seed, so a failing case can be run again as it was.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel_test {

std::string random_bytes(std::size_t n, unsigned seed);

// The same bytes as random_bytes(n, seed), for code that takes a byte vector.
std::vector<std::uint8_t> random_byte_vector(std::size_t n, unsigned seed);

}  // namespace korvel_test
