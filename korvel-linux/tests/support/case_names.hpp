#pragma once
// Names for the cases of a parameterised test taken from their own
// descriptions: "a file moved, then removed" becomes "AFileMovedThenRemoved",
// which gtest accepts and a reader can find again.

#include <cctype>
#include <string>

namespace korvel_test {

inline std::string case_name(const char* description) {
  std::string name;
  bool upper = true;
  for (const char* p = description; *p; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p))) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
    upper = false;
  }
  return name;
}

}  // namespace korvel_test
