/*
 * Checks the UTF-8 helpers against byte strings. valid accepts only shortest, in-range,
 * non-surrogate encodings. decode_first gives the first code point and its byte length, and none
 * for empty or cut-off input. lossy puts a replacement in for each bad byte and leaves valid text
 * unchanged.
 */
#include "korvel_core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace korvel_core;

TEST(Utf8, AcceptsShortestFormsOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},               // é
      {"\xE2\x80\xA8", true},           // U+2028
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {"\xC0\xA0", false},              // overlong space
      {"\xE0\x80\xAF", false},          // overlong "/"
      {"\xF0\x82\x82\xAC", false},      // overlong euro sign
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // past U+10FFFF
      {"\xC3", false},                  // cut short
      {"\xC3\x28", false},              // bad continuation
      {"\x80", false},                  // lone continuation
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {std::string("a\0b", 3), true},   // NUL is a character
  };
  // PrintToString shows the failing case's bytes escaped, which plain streaming of the string
  // would not.
  for (const auto& c : cases) EXPECT_EQ(utf8::valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, DecodeFirstGivesTheCharacterAndItsLength) {
  auto d = utf8::decode_first("\xE2\x82\xACrest");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code_point, U'\u20AC');
  EXPECT_EQ(d->length, 3u);
  EXPECT_FALSE(utf8::decode_first(""));
  EXPECT_FALSE(utf8::decode_first("\xE2\x82"));
}

TEST(Utf8, LossyReplacesEachBadByteAndKeepsTheRest) {
  EXPECT_EQ(utf8::lossy("host-\xC3\xA9"), "host-\xC3\xA9");
  EXPECT_EQ(utf8::lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8::lossy("\xC3"), "\xEF\xBF\xBD");
  // The surrogate's three bytes give three replacements, one for each byte, not one for the whole
  // sequence.
  EXPECT_EQ(utf8::lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // Whatever lossy returns must itself pass valid, whatever mix of bad bytes went in.
  EXPECT_TRUE(utf8::valid(utf8::lossy("\x80\xC0\xA0x")));
}
