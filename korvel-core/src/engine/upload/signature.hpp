#pragma once
// Block signatures of file content, in the one format the whole system uses:
// librsync's MD4 signature with 2048-byte blocks and 16-byte strong sums.
// The ledger keeps one per file for delta uploads; the server's own come
// back in delta downloads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/io_error.hpp"

namespace korvel_core::engine::upload {

inline constexpr std::size_t block_length = 2048;
inline constexpr std::size_t strong_sum_length = 16;

using Signature = std::vector<std::uint8_t>;

// None for content shorter than one block.
std::optional<Signature> signature(std::span<const std::uint8_t> content);

// The same for a file, read in pieces (never whole). Blocking file and CPU
// work: run it on the blocking pool.
Expected<std::optional<Signature>, IoError> signature_of_file(const std::filesystem::path& file);

}  // namespace korvel_core::engine::upload
