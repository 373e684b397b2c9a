#pragma once
// The reader of a folder listing answer's body. It takes the text as a
// stream of JSON events (nlohmann's SAX interface) and turns each element of
// "results" into a FileInfo as soon as the element ends, judging the element
// on its own: a wrong element is counted and described, the others are read.
// The envelope around them is judged strictly, as the records of
// json_record are: same texts, same order of faults.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/file.hpp"

namespace korvel_core::remote::quorvanta::listing_reader {

// Skipped elements described one by one; the rest are only counted.
inline constexpr std::size_t faults_described = 16;

struct Read {
  // The readable elements, in the server's order.
  std::vector<file::FileInfo> entries;
  // The elements that were no readable entry...
  std::size_t skipped = 0;
  // ...and, for the first `faults_described` of them, "element N: what".
  std::vector<std::string> faults;
};

// Fails as read_listing does.
Expected<Read, error::Error> read(std::string_view body);

}  // namespace korvel_core::remote::quorvanta::listing_reader
