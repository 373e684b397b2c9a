// Copy commands of rdiff deltas, the ranges they leave uncovered, and the
// checks of a server's block signature.

#include "engine/delta/delta.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace korvel_core::engine::delta {

namespace {

// The four bytes a delta must open with; CopyReader turns Bad on any other opening.
constexpr std::uint8_t delta_magic[4] = {0x72, 0x73, 0x02, 0x36};
// The two signature openings check_signature accepts; each allows a different largest strong sum
// length (16 and 32 bytes).
constexpr std::uint8_t md4_magic[4] = {0x72, 0x73, 0x01, 0x36};
constexpr std::uint8_t blake2_magic[4] = {0x72, 0x73, 0x01, 0x37};

// Command bytes fall into ranges: 0 ends the delta, up to cmd_literal_last_short a literal of that
// many bytes, up to cmd_literal_last a literal with a length field, up to cmd_copy_last a copy
// with offset and length fields, and anything higher is Bad.
constexpr std::uint8_t cmd_end = 0x00;
constexpr std::uint8_t cmd_literal_last_short = 0x40;
constexpr std::uint8_t cmd_literal_last = 0x44;
constexpr std::uint8_t cmd_copy_first = 0x45;
constexpr std::uint8_t cmd_copy_last = 0x54;

// Reads n bytes as one big-endian number; callers pass at most 8, so it fits in 64 bits.
std::uint64_t big_endian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// True when a + b would wrap past the largest 64-bit value.
bool add_overflows(std::uint64_t a, std::uint64_t b) { return b > std::numeric_limits<std::uint64_t>::max() - a; }

// Clamps at the largest value, so an end computed from a huge offset and length never wraps below
// its start.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return add_overflows(a, b) ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A block signature: a 12-byte header (magic, block length, strong sum
// length), then one record per block, its weak sum and its strong sum.
constexpr std::size_t signature_header = 12;

// A record is a 4-byte weak sum followed by `strong` bytes of strong sum.
struct SignatureShape {
  std::uint64_t block = 0;   // bytes of the file a record stands for
  std::uint64_t strong = 0;  // bytes of a record's strong sum
  std::uint64_t record() const { return 4 + strong; }
};

// The shape the header names; the signature holds at least the header.
SignatureShape shape_of(std::span<const std::uint8_t> signature) {
  // Bytes 4 to 7 hold the block length and bytes 8 to 11 the strong sum length; the first four
  // bytes are the opening the caller checks.
  return {big_endian(signature.data() + 4, 4), big_endian(signature.data() + 8, 4)};
}

// How many records a signature of a file of `size` bytes holds.
std::uint64_t blocks_of(std::uint64_t size, std::uint64_t block) { return size == 0 ? 0 : (size - 1) / block + 1; }

}  // namespace

// Keeps all parse state in members, so a delta may arrive split at any byte; once Bad it stays
// Bad, and bytes after the end command are ignored.
bool CopyReader::feed(std::span<const std::uint8_t> piece) {
  std::size_t i = 0;
  while (i < piece.size()) {
    switch (stage_) {
      case Stage::Bad:
        return false;
      case Stage::End:
        return true;
      case Stage::Magic: {
        // field_have_ counts the opening bytes here and is reset to 0 before it is reused for
        // command fields.
        field_[field_have_++] = piece[i++];
        if (field_have_ == 4) {
          field_have_ = 0;
          stage_ = std::equal(field_, field_ + 4, delta_magic) ? Stage::Command : Stage::Bad;
        }
        break;
      }
      case Stage::Command: {
        const std::uint8_t c = piece[i++];
        command_ = c;
        if (c == cmd_end) {
          stage_ = Stage::End;
        } else if (c <= cmd_literal_last_short) {
          if (add_overflows(position_, c)) {
            stage_ = Stage::Bad;
            break;
          }
          position_ += c;
          literal_left_ = c;
          stage_ = Stage::Literal;
        } else if (c <= cmd_literal_last) {
          // The field is 1, 2, 4 or 8 bytes: for example the command one below cmd_literal_last
          // gives 1 << 2 = 4.
          field_need_ = std::size_t{1} << (c - cmd_literal_last_short - 1);
          field_have_ = 0;
          stage_ = Stage::Field;
        } else if (c <= cmd_copy_last) {
          const unsigned k = c - cmd_copy_first;
          // k picks both widths: for example command 0x4A gives k = 5, an offset of 1 << 1 = 2
          // bytes and a length of 1 << 1 = 2 bytes, 4 bytes in all.
          field_need_ = (std::size_t{1} << (k / 4)) + (std::size_t{1} << (k % 4));
          field_have_ = 0;
          stage_ = Stage::Field;
        } else {
          stage_ = Stage::Bad;
        }
        break;
      }
      case Stage::Field: {
        // A field cut by the end of this piece is finished on the next call to feed.
        const std::size_t take = std::min(field_need_ - field_have_, piece.size() - i);
        std::copy_n(piece.data() + i, take, field_ + field_have_);
        field_have_ += take;
        i += take;
        if (field_have_ < field_need_) break;
        if (command_ <= cmd_literal_last) {
          const std::uint64_t len = big_endian(field_, field_need_);
          if (add_overflows(position_, len)) {
            stage_ = Stage::Bad;
            break;
          }
          position_ += len;
          literal_left_ = len;
          // A zero-length literal has no bytes to skip, so it goes straight back to the next
          // command.
          stage_ = len > 0 ? Stage::Literal : Stage::Command;
        } else {
          const unsigned k = command_ - cmd_copy_first;
          const std::size_t a = std::size_t{1} << (k / 4);
          const std::size_t b = std::size_t{1} << (k % 4);
          const std::uint64_t offset = big_endian(field_, a);
          const std::uint64_t len = big_endian(field_ + a, b);
          if (add_overflows(position_, len)) {
            stage_ = Stage::Bad;
            break;
          }
          // Holds the command's offset, the output position the copy lands at, and its length; the
          // position then moves past it.
          copies_.push_back(Copy{offset, position_, len});
          position_ += len;
          stage_ = Stage::Command;
        }
        break;
      }
      case Stage::Literal: {
        const std::uint64_t avail = piece.size() - i;
        const std::uint64_t skip = std::min(literal_left_, avail);
        literal_left_ -= skip;
        i += static_cast<std::size_t>(skip);
        if (literal_left_ == 0) stage_ = Stage::Command;
        break;
      }
    }
  }
  return stage_ != Stage::Bad;
}

// Only a delta that reached its end command yields copies; a cut short or Bad one yields nothing.
std::optional<std::vector<Copy>> CopyReader::finish() && {
  if (stage_ != Stage::End) return std::nullopt;
  return std::move(copies_);
}

std::optional<std::vector<Copy>> copy_map(std::span<const std::uint8_t> delta) {
  CopyReader reader;
  reader.feed(delta);
  return std::move(reader).finish();
}

// Holes are the parts of [0, length) no copy's [offset, offset + length) covers; holes closer than
// `gap` are merged. Example: length 100, copies [10,30) and [50,60), gap 20 give holes [0,10),
// [30,50), [60,100), which merge into [0,100).
std::vector<Range> missing_ranges(std::span<const Copy> copies, std::uint64_t length, std::uint64_t gap) {
  std::vector<Range> covered;
  covered.reserve(copies.size());
  for (const auto& c : copies) covered.push_back(Range{c.offset, std::min(length, saturating_add(c.offset, c.length))});
  std::sort(covered.begin(), covered.end(),
            [](const Range& a, const Range& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  std::vector<Range> holes;
  std::uint64_t cursor = 0;
  for (const auto& r : covered) {
    // A copy starting at or past the end covers nothing of the file.
    if (r.start >= length) break;
    if (r.start > cursor) holes.push_back(Range{cursor, r.start});
    cursor = std::max(cursor, r.end);
  }
  if (cursor < length) holes.push_back(Range{cursor, length});
  std::vector<Range> merged;
  for (const auto& h : holes) {
    // Holes are sorted and disjoint, so this difference never underflows.
    if (!merged.empty() && h.start - merged.back().end <= gap)
      merged.back().end = h.end;
    else
      merged.push_back(h);
  }
  return merged;
}

std::vector<Copy> with_twins(std::vector<Copy> copies, std::span<const std::uint8_t> signature,
                             std::uint64_t size) {
  // An empty file or a signature without its full header leaves the copies unchanged.
  if (size == 0 || signature.size() < signature_header) return copies;
  const SignatureShape shape = shape_of(signature);
  const std::uint64_t block = shape.block, record = shape.record();
  if (block == 0) return copies;
  const std::uint64_t blocks = blocks_of(size, block);
  // A signature whose record count does not match the file's block count leaves the copies
  // unchanged.
  if ((signature.size() - signature_header) / record != blocks) return copies;
  // The last block is whole only when the size is a multiple of the length.
  const std::uint64_t whole = size % block == 0 ? blocks : blocks - 1;
  // A block's whole record, weak and strong sum together, is the key that matches twins.
  auto sums = [&](std::uint64_t i) {
    return std::string_view(reinterpret_cast<const char*>(signature.data() + signature_header + i * record), record);
  };

  std::vector<bool> covered(blocks, false);
  std::unordered_map<std::string_view, std::uint64_t> source;  // a whole block's sums -> base position
  for (const auto& c : copies) {
    if (c.offset >= size) continue;
    const std::uint64_t end = std::min(size, saturating_add(c.offset, c.length));
    // Only blocks lying wholly inside the copy count. Example: block 4, offset 6, end 20 gives
    // blocks 2 to 4 (bytes 8 to 20), each mapped to position + (i * 4 - 6).
    for (std::uint64_t i = (c.offset + block - 1) / block; i < whole && (i + 1) * block <= end; ++i) {
      covered[i] = true;
      source.try_emplace(sums(i), c.position + (i * block - c.offset));
    }
  }
  // With no whole block covered, no block can be matched.
  if (source.empty()) return copies;
  for (std::uint64_t i = 0; i < whole; ++i) {
    if (covered[i]) continue;
    // An uncovered block whose record equals a covered one's becomes a copy of one block at that
    // covered block's position; try_emplace keeps the first position seen for each record.
    if (auto twin = source.find(sums(i)); twin != source.end()) copies.push_back(Copy{i * block, twin->second, block});
  }
  return copies;
}

Expected<void, std::string> check_signature(std::span<const std::uint8_t> signature, std::uint64_t size) {
  if (signature.size() < signature_header) return unexpected(std::string("signature header cut short"));
  std::uint64_t max_strong;
  if (std::equal(md4_magic, md4_magic + 4, signature.data()))
    max_strong = 16;
  else if (std::equal(blake2_magic, blake2_magic + 4, signature.data()))
    max_strong = 32;
  else
    return unexpected(std::string("unknown signature magic"));
  const SignatureShape shape = shape_of(signature);
  // A zero block length would make blocks_of divide by zero.
  if (shape.block == 0) return unexpected(std::string("signature block length 0"));
  if (shape.strong < 1 || shape.strong > max_strong)
    return unexpected(fmt::format("signature strong sum length {}", shape.strong));
  const std::uint64_t body = signature.size() - signature_header;
  if (body % shape.record() != 0) return unexpected(std::string("signature records cut short"));
  const std::uint64_t records = body / shape.record();
  const std::uint64_t blocks = blocks_of(size, shape.block);
  // The records must match the file's size exactly; an empty file must have none.
  if (records != blocks)
    return unexpected(fmt::format("signature of {} blocks for a file of {} blocks", records, blocks));
  return {};
}

}  // namespace korvel_core::engine::delta
