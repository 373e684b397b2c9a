/*
 * Checks that file_stream hands a file's bytes out in bounded chunks and stays finished after its
 * end, and how failures show. A missing path fails at open with NotFound. A folder opens, and its
 * error then comes out of the drained stream.
 */
#include "korvel_core/file_stream.hpp"

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "support/streams.hpp"
#include "support/tempdir.hpp"

namespace {

TEST(FileStream, ReadsTheFileInSmallChunks) {
  korvel_test::TempDir dir;
  std::string content(10000, '\0');
  // A period of 253 shares no factor with power-of-two sizes, so a chunk that is repeated, dropped
  // or out of order changes the bytes.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  korvel_test::write_file(dir / "f", content);
  auto stream = korvel_core::file_stream(dir / "f");
  ASSERT_TRUE(stream);
  auto got = korvel_test::run(korvel_test::drain(**stream));
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.bytes, content);
  // 10000 bytes in exactly 3 chunks, each at most file_stream_chunk, means the limit is at least
  // 3334 bytes.
  EXPECT_EQ(got.chunks, 3u);
  EXPECT_LE(got.largest, korvel_core::file_stream_chunk);
  // Finished streams stay finished.
  EXPECT_FALSE(korvel_test::run((*stream)->next()));

  korvel_test::write_file(dir / "empty", "");
  auto empty = korvel_core::file_stream(dir / "empty");
  ASSERT_TRUE(empty);
  // An empty file yields no chunk at all, not one empty chunk.
  EXPECT_EQ(korvel_test::run(korvel_test::drain(**empty)).chunks, 0u);
}

TEST(FileStream, FailuresToOpenAndToRead) {
  korvel_test::TempDir dir;
  auto missing = korvel_core::file_stream(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), korvel_core::IoError::Kind::NotFound);
  // A folder opens but cannot be read: the error arrives as a chunk.
  auto folder = korvel_core::file_stream(dir.path());
  ASSERT_TRUE(folder);
  auto got = korvel_test::run(korvel_test::drain(**folder));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code(), EISDIR);
}

}  // namespace
