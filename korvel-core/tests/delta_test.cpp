// Copy commands of rdiff deltas, missing ranges and the checks of a server's
// block signature, including deltas made by librsync itself.

#include "engine/delta/delta.hpp"

#include <gtest/gtest.h>
#include <librsync.h>

#include <limits>

#include "engine/upload/rsync_job.hpp"
#include "engine/upload/signature.hpp"
#include "support/random_bytes.hpp"

namespace {

using namespace korvel_core::engine::delta;
using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

Bytes magic() { return {0x72, 0x73, 0x02, 0x36}; }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CopyMap, AcceptsOnlyCompleteDeltasEndedByTheirEndCommand) {
  struct Case {
    const char* what;
    Bytes delta;
    std::optional<std::vector<Copy>> copies;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"wrong magic", {0x72, 0x73, 0x01, 0x36, 0x00}, std::nullopt},
      {"magic alone", magic(), std::nullopt},
      {"magic and end", cat(magic(), {0x00}), std::vector<Copy>{}},
      {"literal without end", cat(magic(), {0x03, 1, 2, 3}), std::nullopt},
      {"literal and end", cat(magic(), {0x03, 1, 2, 3, 0x00}), std::vector<Copy>{}},
      {"literal running past the end", cat(magic(), {0x03, 1, 2}), std::nullopt},
      {"literal, copy, end", cat(magic(), {0x02, 9, 9, 0x45, 0x10, 0x20, 0x00}), std::vector<Copy>{{16, 2, 32}}},
      {"bytes after end are ignored", cat(magic(), {0x00, 0xff, 0xff}), std::vector<Copy>{}},
      {"8-byte offset cut short", cat(magic(), {0x51, 0, 0, 0, 1}), std::nullopt},
      {"reserved command", cat(magic(), {0x55, 0x00}), std::nullopt},
      {"explicit literal length", cat(magic(), {0x41, 0x02, 7, 7, 0x46, 0x00, 0x00, 0x05, 0x00}),
       std::vector<Copy>{{0, 2, 5}}},
      {"8-byte copy fields", cat(magic(), {0x54, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0x00}),
       std::vector<Copy>{{256, 0, 9}}},
      {"literal length past the number range",
       cat(magic(), {0x44, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copy_map(c.delta), c.copies) << c.what;
    // Fed one byte at a time, the reader reaches the same answer.
    CopyReader reader;
    for (auto b : c.delta) reader.feed(std::span(&b, 1));
    EXPECT_EQ(std::move(reader).finish(), c.copies) << c.what << " (byte by byte)";
  }
}

TEST(CopyMap, ReadsTheCopiesOfARealDeltaOfAnEditedFile) {
  const Bytes server = korvel_test::random_byte_vector(300 * 1024, 7);
  Bytes base = server;
  for (std::size_t i = 100000; i < 100100; ++i) base[i] ^= 0xff;  // an edit in the middle
  auto sig = korvel_core::engine::upload::signature(server);
  ASSERT_TRUE(sig);
  auto loaded = korvel_core::engine::rsync_job::LoadedSignature::load(*sig);
  ASSERT_TRUE(loaded);
  korvel_core::engine::rsync_job::Job job(rs_delta_begin(loaded->get()));
  Bytes delta;
  ASSERT_TRUE(job.feed(base, true, [&](auto piece) { delta.insert(delta.end(), piece.begin(), piece.end()); }));
  auto copies = copy_map(delta);
  ASSERT_TRUE(copies);
  ASSERT_FALSE(copies->empty());
  for (const auto& c : *copies) {
    ASSERT_LE(c.offset + c.length, server.size());
    EXPECT_TRUE(std::equal(base.begin() + c.position, base.begin() + c.position + c.length, server.begin() + c.offset));
  }
  auto ranges = missing_ranges(*copies, server.size(), 0);
  ASSERT_EQ(ranges.size(), 1u);
  // The block holding the edit (or the two it straddles), nothing else.
  EXPECT_LE(ranges[0].start, 100000u);
  EXPECT_GE(ranges[0].end, 100100u);
  EXPECT_LE(ranges[0].end - ranges[0].start, 2 * 2048u);
}

// The copies of a real delta of `base` against the signature of `server`,
// with the server's repeated blocks shared.
std::vector<Copy> copies_with_twins(const Bytes& server, const Bytes& base, const Bytes& sig) {
  auto loaded = korvel_core::engine::rsync_job::LoadedSignature::load(sig);
  EXPECT_TRUE(loaded);
  if (!loaded) return {};
  korvel_core::engine::rsync_job::Job job(rs_delta_begin(loaded->get()));
  Bytes delta;
  EXPECT_TRUE(job.feed(base, true, [&](auto piece) { delta.insert(delta.end(), piece.begin(), piece.end()); }));
  auto copies = copy_map(delta);
  EXPECT_TRUE(copies);
  return with_twins(copies.value_or(std::vector<Copy>{}), sig, server.size());
}

TEST(WithTwins, RepeatedServerBlocksComeFromTheOneTheBaseMatched) {
  constexpr std::size_t block = 2048;
  struct Case {
    const char* what;
    Bytes server;
    Bytes base;
    std::vector<Range> missing;
  };
  const Bytes noise = korvel_test::random_byte_vector(block, 3);
  auto zeros_with = [&](std::size_t size, std::size_t at) {
    Bytes b(size, 0);
    std::copy(noise.begin(), noise.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  const Case cases[] = {
      {"zeros, one block changed on the server", zeros_with(64 * block, 20 * block), Bytes(64 * block, 0),
       {{20 * block, 21 * block}}},
      {"zeros ending in a short block", zeros_with(64 * block + 100, 5 * block), Bytes(64 * block + 100, 0),
       {{5 * block, 6 * block}}},
      {"the base holds the repeated block once", Bytes(32 * block, 0), zeros_with(2 * block, 0), {}},
      {"no twins: the missing block stays missing", korvel_test::random_byte_vector(16 * block, 9),
       Bytes(16 * block, 0), {{0, 16 * block}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sig = korvel_core::engine::upload::signature(c.server);
    ASSERT_TRUE(sig);
    ASSERT_TRUE(check_signature(*sig, c.server.size()));
    const auto copies = copies_with_twins(c.server, c.base, *sig);
    for (const auto& cp : copies) {
      ASSERT_LE(cp.offset + cp.length, c.server.size());
      ASSERT_LE(cp.position + cp.length, c.base.size());
      EXPECT_TRUE(std::equal(c.base.begin() + static_cast<std::ptrdiff_t>(cp.position),
                             c.base.begin() + static_cast<std::ptrdiff_t>(cp.position + cp.length),
                             c.server.begin() + static_cast<std::ptrdiff_t>(cp.offset)));
    }
    EXPECT_EQ(missing_ranges(copies, c.server.size(), 0), c.missing);
  }
}

TEST(MissingRanges, CollectsAndMergesHoles) {
  struct Case {
    const char* what;
    std::vector<Copy> copies;
    std::uint64_t length;
    std::uint64_t gap;
    std::vector<Range> ranges;
  };
  const Case cases[] = {
      {"no copies, empty file", {}, 0, 65536, {}},
      {"no copies", {}, 10, 65536, {{0, 10}}},
      {"one hole", {{0, 0, 100}, {200, 0, 100}}, 300, 65536, {{100, 200}}},
      {"holes within the gap merge", {{0, 0, 100}, {200, 0, 100}}, 400, 65536, {{100, 400}}},
      {"distance equal to the gap merges", {{0, 0, 10}, {20, 0, 10}, {40, 0, 10}}, 50, 10, {{10, 40}}},
      {"distance above the gap does not", {{0, 0, 10}, {20, 0, 10}, {40, 0, 10}}, 50, 9, {{10, 20}, {30, 40}}},
      {"a copy past the length is cut", {{0, 0, 500}}, 300, 0, {}},
      {"unsorted and overlapping copies", {{50, 0, 50}, {0, 0, 60}, {120, 0, 10}}, 200, 0, {{100, 120}, {130, 200}}},
      {"a copy near the top saturates", {{max64 - 5, 0, 100}, {0, 0, 10}}, 100, 0, {{10, 100}}},
      {"a copy starting past the end covers nothing", {{500, 0, 10}}, 100, 0, {{0, 100}}},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_ranges(c.copies, c.length, c.gap), c.ranges) << c.what;
}

Bytes header(std::array<std::uint8_t, 4> m, std::uint32_t block, std::uint32_t strong, std::size_t records,
             std::size_t record_size) {
  Bytes out(m.begin(), m.end());
  for (std::uint32_t v : {block, strong})
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  out.resize(out.size() + records * record_size, 0);
  return out;
}

TEST(CheckSignature, RefusesHeadersLibrsyncMustNotSee) {
  constexpr std::array<std::uint8_t, 4> md4{0x72, 0x73, 0x01, 0x36}, blake2{0x72, 0x73, 0x01, 0x37},
      other{0x72, 0x73, 0x01, 0x38};
  struct Case {
    const char* what;
    Bytes sig;
    std::uint64_t size;
    bool ok;
  };
  const Case cases[] = {
      {"md4, 16-byte sums", header(md4, 2048, 16, 3, 20), 5000, true},
      {"blake2, 32-byte sums", header(blake2, 2048, 32, 3, 36), 5000, true},
      {"blake2, 8-byte sums", header(blake2, 1000, 8, 5, 12), 5000, true},
      {"cut header", Bytes{0x72, 0x73, 0x01, 0x36, 0, 0}, 5000, false},
      {"unknown magic", header(other, 2048, 16, 3, 20), 5000, false},
      {"block length 0", header(md4, 0, 16, 3, 20), 5000, false},
      {"strong sum 0", header(md4, 2048, 0, 3, 4), 5000, false},
      {"md4 strong sum 17", header(md4, 2048, 17, 3, 21), 5000, false},
      {"blake2 strong sum 33", header(blake2, 2048, 33, 3, 37), 5000, false},
      {"records cut short", cat(header(md4, 2048, 16, 2, 20), Bytes(7, 0)), 5000, false},
      {"too few records for the size", header(md4, 2048, 16, 2, 20), 5000, false},
      {"too many records for the size", header(md4, 2048, 16, 4, 20), 5000, false},
      {"huge block length, one record", header(md4, 0xffffffff, 16, 1, 20), 5000, true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_signature(c.sig, c.size).has_value(), c.ok) << c.what;
}

}  // namespace
