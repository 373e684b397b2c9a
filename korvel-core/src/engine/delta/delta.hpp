#pragma once
// The pieces of a delta download that need no I/O: reading the copy
// commands out of an rdiff delta of the local base against the server's
// block signature, the byte ranges of the server's file that those copies
// leave uncovered, and the sanity checks a server's signature must pass
// before librsync is given it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel_core/expected.hpp"

namespace korvel_core::engine::delta {

// The base's bytes at [position, position + length) equal the server file's
// bytes at [offset, offset + length).
struct Copy {
  std::uint64_t offset = 0;    // in the server's file (the delta's basis)
  std::uint64_t position = 0;  // in the local base (the delta's output)
  std::uint64_t length = 0;
  friend bool operator==(const Copy&, const Copy&) = default;
};

// A half-open byte range [start, end).
struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Reads an rdiff delta as it arrives, piece by piece, keeping only the copy
// commands: literal data is skipped, never stored, so a delta that is mostly
// literals costs no memory.
class CopyReader {
 public:
  // Takes the next piece of the delta; false once the delta is known to be
  // unacceptable (after that, further pieces are ignored).
  bool feed(std::span<const std::uint8_t> piece);
  // The copies in command order, when the delta ended with its END command;
  // bytes after END are ignored.
  std::optional<std::vector<Copy>> finish() &&;

 private:
  enum class Stage { Magic, Command, Field, Literal, End, Bad };
  Stage stage_ = Stage::Magic;
  std::uint8_t command_ = 0;
  std::uint8_t field_[16]{};
  std::size_t field_have_ = 0;
  std::size_t field_need_ = 0;
  std::uint64_t literal_left_ = 0;
  std::uint64_t position_ = 0;
  bool overflow_ = false;
  std::vector<Copy> copies_;
};

// The copies of a whole delta held in memory; none for a delta that is not
// acceptable (wrong magic, no END, reserved command, operands or literal
// data running past the end).
std::optional<std::vector<Copy>> copy_map(std::span<const std::uint8_t> delta);

// The ranges of [0, length) that no copy covers, ascending, with holes at
// most `gap` bytes apart merged into one range. Copies reaching past the
// length are cut at it; offsets near the top of the number range saturate.
std::vector<Range> missing_ranges(std::span<const Copy> copies, std::uint64_t length, std::uint64_t gap);

// The copies, plus one for every whole server block that is not covered but
// has a twin that is (the same length and the same sums in the signature),
// taken from where its twin comes from. librsync matches a base block to one
// of several identical server blocks only, so without this a file of
// repeated blocks (runs of zeros, say) would count all but one of them as
// missing. The signature must have passed `check_signature` for `size`.
std::vector<Copy> with_twins(std::vector<Copy> copies, std::span<const std::uint8_t> signature,
                             std::uint64_t size);

// The header of a server's block signature (the bytes before the digest),
// checked against the size of the file it claims to describe: a known
// magic (MD4 with strong sums of 1 to 16 bytes, BLAKE2 with 1 to 32), a
// block length above 0, and exactly one record per block of `size` bytes.
// The error names what is wrong.
Expected<void, std::string> check_signature(std::span<const std::uint8_t> signature, std::uint64_t size);

}  // namespace korvel_core::engine::delta
