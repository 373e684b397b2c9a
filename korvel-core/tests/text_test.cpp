// Unicode trimming is covered through the server address (sign_in_test);
// these are the fixed-set trims that protocol and configuration text use.
#include "korvel_core/text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(Text, TrimOfAByteSet) {
  struct Case {
    std::string_view in, chars, out;
  };
  const Case cases[] = {
      {" \tkey: value\t ", " \t", "key: value"},
      {"a b", " ", "a b"},                    // blanks inside stay
      {"\r\n x \r\n", " \t", "\r\n x \r\n"},  // only the bytes named go
      {" \t \t", " \t", ""},                  // nothing but the set
      {"", " ", ""},
      {"\xc2\xa0x\xc2\xa0", " \t\n\v\f\r", "\xc2\xa0x\xc2\xa0"},  // no Unicode white space
  };
  for (const auto& c : cases) EXPECT_EQ(korvel_core::text::trim(c.in, c.chars), c.out) << c.in;
}

TEST(Text, BlankIsUnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(korvel_core::text::blank(""));
  EXPECT_TRUE(korvel_core::text::blank(" \t\xe3\x80\x80\r\n"));  // U+3000 among them
  EXPECT_FALSE(korvel_core::text::blank(" \xe2\x80\x8b "));      // U+200B is not white space
  EXPECT_FALSE(korvel_core::text::blank("\xa0"));                // a lone byte is no character
}

}  // namespace
