#pragma once
// The reader of a folder listing answer's body. It takes the text as a
// stream of JSON events (nlohmann's SAX interface) and turns each element of
// "results" into a FileInfo as soon as the element ends, judging the element
// on its own: a wrong element is counted and described, the others are read.
// The envelope around them is judged strictly, as the records of
// json_record are: same texts, same order of faults.
//
// A large answer need not be held whole: Feed reads it piece by piece as the
// network delivers it.

#include <cstddef>
#include <memory>
#include <optional>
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

// The same reading of a body handed over in pieces, with the same result
// and the same faults, whatever the cut. A body of up to `held` bytes is
// gathered and read at the end, as `read` does, which spares a short answer
// the thread below. A longer one is read while it arrives, by a thread of
// its own (the JSON parser pulls its input and keeps its place on that
// thread's stack): each piece goes to it as it comes, so no more than one
// piece is held at a time.
class Feed {
 public:
  explicit Feed(std::size_t held);
  // Ends the reading of a body left unfinished.
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // The next piece of the body. Returns once the reader is done with it, so
  // the caller's buffer may go at once.
  void feed(std::string_view piece);
  // The body is complete: its reading. Called once.
  Expected<Read, error::Error> finish();

 private:
  struct Pipe;
  // Starts the reader's thread with the gathered start of the body; false
  // when no thread can be had, and then the body is gathered whole.
  bool start();

  std::size_t held_;
  std::string head_;
  std::optional<error::Error> refused_;
  std::unique_ptr<Pipe> pipe_;
  bool unthreaded_ = false;
};

}  // namespace korvel_core::remote::quorvanta::listing_reader
