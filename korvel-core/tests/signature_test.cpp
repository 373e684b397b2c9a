/*
 * Tests the rdiff-format signatures built for uploads: their length around one block, whether they
 * match rdiff's own output, how file errors and short files are handled, and whether rsync_job can
 * load them.
 */
#include "engine/upload/signature.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/upload/rsync_job.hpp"
#include "support/random_bytes.hpp"
#include "support/tempdir.hpp"

using namespace korvel_core::engine;

namespace {

// Opening the stream truncates the file, so each loop pass overwrites the previous content.
void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(Signature, SizesAroundOneBlock) {
  struct Case {
    std::size_t size;
    std::optional<std::size_t> length;
  };
  // Inputs shorter than one 2048-byte block give no signature. Above that, every started block
  // adds 20 bytes after the 12-byte header. For example, 2049 bytes makes two blocks, so the
  // length is 12 + 40.
  const Case cases[] = {{0, std::nullopt}, {2047, std::nullopt}, {2048, 12 + 20}, {2049, 12 + 40}, {8192, 12 + 80}};
  for (const auto& c : cases) {
    auto sig = upload::signature(korvel_test::random_byte_vector(c.size, 1));
    ASSERT_EQ(sig.has_value(), c.length.has_value()) << c.size;
    if (sig) {
      EXPECT_EQ(sig->size(), *c.length) << c.size;
      // The header is the same for every size because the parameters never change.
      const std::vector<std::uint8_t> header{0x72, 0x73, 0x01, 0x36, 0, 0, 0x08, 0, 0, 0, 0, 0x10};
      EXPECT_EQ(std::vector<std::uint8_t>(sig->begin(), sig->begin() + 12), header);
    }
  }
}

// The format is the one rdiff writes with the same parameters, so the
// server and the rdiff tool read it; a file is signed in pieces, never whole.
TEST(Signature, FileSignatureMatchesRdiffAndTheInMemoryOne) {
  korvel_test::TempDir dir;
  // The last two sizes end in a partial block, and seeding by size gives each file different
  // content.
  for (std::size_t size : {std::size_t{2048}, std::size_t{700'001}, std::size_t{3 * 1024 * 1024 + 5}}) {
    auto content = korvel_test::random_byte_vector(size, static_cast<unsigned>(size));
    write_file(dir.path() / "f", content);
    std::filesystem::remove(dir.path() / "f.sig");
    const std::string cmd = "rdiff signature -b 2048 -S 16 -R rollsum -H md4 '" + (dir.path() / "f").string() + "' '" +
                            (dir.path() / "f.sig").string() + "'";
    // The paths are single-quoted so the shell passes them whole. A nonzero status means rdiff
    // failed.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto from_file = upload::signature_of_file(dir.path() / "f");
    ASSERT_TRUE(from_file);
    // The outer result carries I/O errors, and the inner optional is empty for files shorter than
    // one block.
    ASSERT_TRUE(from_file->has_value());
    EXPECT_EQ(**from_file, read_file(dir.path() / "f.sig")) << size;
    EXPECT_EQ(**from_file, *upload::signature(content)) << size;
  }
}

TEST(Signature, FileErrorsAndShortFiles) {
  korvel_test::TempDir dir;
  auto missing = upload::signature_of_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  // A missing file is an error carrying the OS errno, not an empty signature.
  EXPECT_EQ(missing.error().code(), ENOENT);
  write_file(dir.path() / "short", korvel_test::random_byte_vector(100, 2));
  auto short_one = upload::signature_of_file(dir.path() / "short");
  ASSERT_TRUE(short_one);
  // A 100-byte file is readable but below one block, so it gives a success with no signature.
  EXPECT_FALSE(short_one->has_value());
}

TEST(RsyncJob, LoadsGoodSignaturesAndRefusesGarbage) {
  auto sig = upload::signature(korvel_test::random_byte_vector(10'000, 3));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(rsync_job::LoadedSignature::load(*sig));
  const std::vector<std::uint8_t> garbage{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  EXPECT_FALSE(rsync_job::LoadedSignature::load(garbage));
  // Seven bytes do not even hold the 12-byte header.
  std::vector<std::uint8_t> cut(sig->begin(), sig->begin() + 7);
  EXPECT_FALSE(rsync_job::LoadedSignature::load(cut));
}
