/*
 * Reads the JSON body of a folder listing answer through nlohmann's SAX events, turning each
 * readable element of "results" into an entry as soon as it closes and judging the envelope around
 * them strictly. Reader keeps a stack of frames for the open containers it reads and a depth
 * counter for values it passes over. Pending gathers one element's fields in Slots that are
 * checked in a fixed order when the element ends. Envelope faults are only recorded while parsing
 * and are ranked in `finish`, so the error does not depend on where in the body a fault sits.
 * `read` parses text held in memory. Feed gathers a short body, or runs the parser on a thread of
 * its own and hands it pieces through Pipe, a stream buffer that blocks until the next piece is
 * given.
 */
#include "listing_reader.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <istream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <streambuf>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "json_record.hpp"
#include "korvel_core/remote/quorvanta/listing.hpp"

namespace korvel_core::remote::quorvanta::listing_reader {
namespace {

using nlohmann::json;

// Record names used in fault texts, as in "missing field `name` in an entry".
constexpr std::string_view envelope_record = "the envelope";
constexpr std::string_view entry_record = "an entry";
constexpr std::string_view meta_record = "the permissions";

// The slot of a key that names no known field: index_of returns it and Frame::slot starts with it,
// so a value after an unknown or repeated key fills nothing.
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

// The value kinds as fault texts name them; `other` covers the parser's binary values.
enum class Kind { null, boolean, string, integer, floating, array, object, other };

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "a boolean";
    case Kind::string: return "a string";
    case Kind::integer: return "an integer";
    case Kind::floating: return "a floating-point number";
    case Kind::array: return "an array";
    case Kind::object: return "an object";
    default: return "an unsupported value";
  }
}

// For example, wrong(Kind::integer, "a string", "name", entry_record) gives "invalid type: an
// integer, expected a string for `name` in an entry".
std::string wrong(Kind kind, std::string_view expected, std::string_view field, std::string_view record) {
  return fmt::format("invalid type: {}, expected {} for `{}` in {}", describe(kind), expected, field, record);
}

std::string missing(std::string_view field, std::string_view record) {
  return fmt::format("missing field `{}` in {}", field, record);
}

std::string not_a(Kind kind, std::string_view record) {
  return fmt::format("invalid type: {}, expected {}", describe(kind), record);
}

// For example, bad_length(3, entry_record, 5, 6) gives "invalid length 3, expected an entry with 5
// to 6 elements".
std::string bad_length(std::size_t length, std::string_view record, std::size_t least, std::size_t most) {
  return fmt::format("invalid length {}, expected {} with {} to {} elements", length, record, least, most);
}

// One scalar as the parser hands it over.
struct Value {
  explicit Value(Kind k) : kind(k) {}
  Kind kind;
  bool flag = false;
  // Left empty for a non-negative integer above INT64_MAX; read_field then reports it as out of
  // range, quoting unsigned_value.
  std::optional<std::int64_t> int64;  // an integer within the signed 64-bit range
  std::uint64_t unsigned_value = 0;   // an integer past it
  // Points at the parser's own string, which scalar and read_field move from instead of copying.
  std::string* text = nullptr;        // a string; may be moved from
};

// A record field as last given: a later occurrence of a key replaces an
// earlier one.
struct Slot {
  // A field that is given with an empty fault was read; a field that is not given is absent.
  bool given = false;
  std::string fault;  // empty when the value was usable

  void good() {
    given = true;
    fault.clear();
  }
  // A later good() clears this fault, so if a key is repeated, only its last value is judged.
  void bad(std::string why) {
    given = true;
    fault = std::move(why);
  }
};

// Linear search over a handful of names. It returns `none` when the key is not among them.
std::size_t index_of(std::string_view key, const auto& names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  return none;
}

// The order of these names is the order of the positions in an envelope given as an array:
// position 0 is status and position 1 is results.
constexpr std::array<std::string_view, 2> envelope_fields = {"status", "results"};
enum EnvelopeField : std::size_t { status_field, results_field };

// An entry given as an array holds name, path, size, time and type, and may add metadata last, so
// it has 5 or 6 elements.
constexpr std::array<std::string_view, 6> entry_fields = {"name", "path", "size", "time", "type", "metadata"};
enum EntryField : std::size_t { name_field, path_field, size_field, time_field, type_field, metadata_field };
constexpr std::size_t entry_required = 5;

constexpr std::array<std::string_view, 7> meta_fields = {
    "can_read", "can_upload", "can_create_file", "can_create_directory", "can_rename", "can_move", "can_delete"};
// Index for index the same as meta_fields: read_flag writes the member at the slot's index.
constexpr std::array<std::optional<bool> Meta::*, 7> meta_slots = {
    &Meta::can_read,   &Meta::can_upload, &Meta::can_create_file, &Meta::can_create_directory,
    &Meta::can_rename, &Meta::can_move,   &Meta::can_delete};

// The element of "results" being read.
struct Pending {
  // The element's position in "results", quoted as "element N" in its fault.
  std::size_t index = 0;
  Entry entry;
  std::array<Slot, entry_fields.size()> fields;
  std::array<Slot, meta_fields.size()> flags;
  std::string meta_length;  // the permissions as an array of the wrong length

  // Resets every piece of per-element state, so nothing from the element before leaks into this
  // one.
  void begin(std::size_t at) {
    index = at;
    entry = Entry{};
    fields = {};
    new_metadata();
  }
  // Also run when metadata is given again, so only the last permissions value counts.
  void new_metadata() {
    entry.metadata = Meta{};
    flags = {};
    meta_length.clear();
  }

  // What makes the element no readable entry, in the order of its fields.
  std::optional<std::string> fault() const {
    // Only name and type are required; path, size and time may be absent. Faults come in field
    // order: name, path, size, time, type, then metadata and its flags.
    if (!fields[name_field].given) return missing("name", entry_record);
    for (std::size_t i = name_field; i <= time_field; ++i)
      if (!fields[i].fault.empty()) return fields[i].fault;
    if (!fields[type_field].given) return missing("type", entry_record);
    if (!fields[type_field].fault.empty()) return fields[type_field].fault;
    if (!fields[metadata_field].fault.empty()) return fields[metadata_field].fault;
    if (!meta_length.empty()) return meta_length;
    for (const auto& flag : flags)
      if (!flag.fault.empty()) return flag.fault;
    return std::nullopt;
  }
};

// The handler of nlohmann's SAX events. Open containers are kept as frames;
// a value nothing reads (an unknown key's, a faulty field's) is passed over
// by depth alone.
class Reader {
 public:
  bool null() { return scalar(Value{Kind::null}); }
  bool boolean(bool b) {
    Value v{Kind::boolean};
    v.flag = b;
    return scalar(v);
  }
  bool number_integer(json::number_integer_t n) {
    Value v{Kind::integer};
    v.int64 = n;
    return scalar(v);
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Value v{Kind::integer};
    v.unsigned_value = n;
    // Unsigned is how the parser gives every non-negative integer literal.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      v.int64 = static_cast<std::int64_t>(n);
    return scalar(v);
  }
  // A float never fills size or time, because read_field takes only Kind::integer for those
  // fields.
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Value{Kind::floating}); }
  bool string(json::string_t& s) {
    Value v{Kind::string};
    v.text = &s;
    return scalar(v);
  }
  bool binary(json::binary_t&) { return scalar(Value{Kind::other}); }
  bool start_object(std::size_t) { return open(Kind::object); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k);
  // Returning false stops the parse. The stored text is reported by `finish`, after a nesting
  // fault, which is ranked first.
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    syntax_ = json_record::reader_text(e);
    return false;
  }

  // Takes the reader by rvalue so that read_ can be moved out.
  Expected<Read, error::Error> finish(bool parsed) &&;

 private:
  enum class In { envelope, results, entry, meta };
  struct Frame {
    In in;
    bool object;
    // Compared in `close` with the entry and permission array bounds.
    std::size_t length = 0;  // values seen, in an array
    std::size_t slot = none;  // the field the last key named, in an object
  };

  // The field the next value of the innermost frame fills.
  static std::size_t next_slot(Frame& f) { return f.object ? f.slot : f.length++; }

  bool scalar(const Value& v);
  bool open(Kind kind);
  bool close();
  // The container just opened is depth 1. `open` and `close` count the levels nested in it until
  // its own close brings the count back to 0.
  void pass_over() { skipping_ = 1; }
  void read_field(std::size_t slot, const Value& v);
  void read_flag(std::size_t slot, const Value& v);
  void skip_element(std::size_t index, std::string why);

  std::vector<Frame> frames_;
  std::size_t skipping_ = 0;  // depth inside a value passed over
  // Set when `open` stops the parse; finish reports it ahead of the syntax text the stop produces.
  bool too_deep_ = false;
  std::string syntax_;

  // The envelope.
  std::optional<Kind> top_scalar_;
  // The envelope may be an object or an array; for an array, top_length_ holds its element count
  // once it closes.
  bool top_object_ = false;
  std::size_t top_length_ = 0;
  // Only envelope keys are checked for repeats; keys inside an entry or its permissions simply
  // overwrite.
  std::unordered_set<std::string> keys_;
  std::optional<std::string> repeated_key_;
  Slot status_;
  std::string status_text_;
  // The kind of value that "results" held, whether or not it was read.
  std::optional<Kind> results_;

  // One element at a time is enough, since elements sit at a single, fixed depth.
  Pending pending_;
  Read read_;
};

// A repeated envelope key gets no slot, so its value is passed over, and finish reports the first
// key repeated.
bool Reader::key(json::string_t& k) {
  if (skipping_ || frames_.empty()) return true;
  Frame& f = frames_.back();
  switch (f.in) {
    case In::envelope:
      f.slot = index_of(k, envelope_fields);
      if (!keys_.insert(k).second) {
        if (!repeated_key_) repeated_key_ = k;
        f.slot = none;
      }
      break;
    case In::entry: f.slot = index_of(k, entry_fields); break;
    case In::meta: f.slot = index_of(k, meta_fields); break;
    case In::results: break;
  }
  return true;
}

// A scalar at the top level means the body is no envelope; finish reports its kind.
bool Reader::scalar(const Value& v) {
  if (skipping_) return true;
  if (frames_.empty()) {
    top_scalar_ = v.kind;
    return true;
  }
  Frame& f = frames_.back();
  // In an array, this also advances the position count that `close` checks.
  const std::size_t slot = next_slot(f);
  switch (f.in) {
    case In::envelope:
      if (slot == status_field) {
        if (v.kind == Kind::string) {
          status_text_ = std::move(*v.text);
          status_.good();
        } else {
          status_.bad(wrong(v.kind, "a string", "status", envelope_record));
        }
      } else if (slot == results_field) {
        results_ = v.kind;
      }
      break;
    // A scalar element of "results" is no entry: it is counted and described, and reading goes on.
    case In::results: skip_element(slot, not_a(v.kind, entry_record)); break;
    case In::entry: read_field(slot, v); break;
    case In::meta: read_flag(slot, v); break;
  }
  return true;
}

// Frames and skipped levels are counted together, so even a deep value that nothing reads is
// refused.
bool Reader::open(Kind kind) {
  // The parser itself keeps no recursion, but a value this deep is no
  // listing anyone meant to send.
  if (frames_.size() + skipping_ >= json_record::max_depth) {
    too_deep_ = true;
    return false;
  }
  if (skipping_) {
    ++skipping_;
    return true;
  }
  const bool object = kind == Kind::object;
  // The first container opened is the envelope.
  if (frames_.empty()) {
    top_object_ = object;
    frames_.push_back({In::envelope, object});
    return true;
  }
  Frame& f = frames_.back();
  const std::size_t slot = next_slot(f);
  switch (f.in) {
    case In::envelope:
      if (slot == status_field) {
        status_.bad(wrong(kind, "a string", "status", envelope_record));
      } else if (slot == results_field) {
        results_ = kind;
        if (!object) {
          frames_.push_back({In::results, false});
          return true;
        }
      }
      // Passes over any container in the envelope other than a "results" array: one that fills
      // status, one under an unknown or repeated key, or a position past the first two.
      pass_over();
      return true;
    case In::results:
      // Each container in "results" is an element; begin stores its index and clears the last
      // element's state.
      pending_.begin(slot);
      frames_.push_back({In::entry, object});
      return true;
    case In::entry:
      if (slot == metadata_field) {
        // Marks metadata as given and good; flag and length faults are judged separately by
        // Pending::fault.
        pending_.fields[metadata_field].good();
        pending_.new_metadata();
        frames_.push_back({In::meta, object});
        return true;
      }
      // A container that fills a known field is a type fault for it; size and time expect an
      // integer and the other fields a string.
      if (slot < entry_fields.size())
        pending_.fields[slot].bad(wrong(kind, slot == size_field || slot == time_field ? "a 64-bit integer" : "a string",
                                        entry_fields[slot], entry_record));
      pass_over();
      return true;
    case In::meta:
      if (slot < meta_fields.size())
        pending_.flags[slot].bad(wrong(kind, "a boolean or null", meta_fields[slot], meta_record));
      pass_over();
      return true;
  }
  return true;
}

bool Reader::close() {
  if (skipping_) {
    --skipping_;
    return true;
  }
  // Copied because pop_back would leave a reference dangling.
  const Frame f = frames_.back();
  frames_.pop_back();
  switch (f.in) {
    case In::envelope: top_length_ = f.length; break;
    case In::results: break;
    case In::entry: {
      std::optional<std::string> fault;
      // An array entry of the wrong length is judged before its fields. For example,
      // ["a","/a",1,2] has 4 elements and becomes "element 0: invalid length 4, expected an entry
      // with 5 to 6 elements".
      if (!f.object && (f.length < entry_required || f.length > entry_fields.size()))
        fault = bad_length(f.length, entry_record, entry_required, entry_fields.size());
      else
        fault = pending_.fault();
      if (fault)
        skip_element(pending_.index, std::move(*fault));
      else
        read_.entries.push_back(std::move(pending_.entry).info());
      break;
    }
    case In::meta:
      // An array of permissions may be shorter than 7, down to none; flags it leaves out stay
      // unset.
      if (!f.object && f.length > meta_fields.size())
        pending_.meta_length = bad_length(f.length, meta_record, 0, meta_fields.size());
      break;
  }
  return true;
}

void Reader::read_field(std::size_t slot, const Value& v) {
  // Covers `none`, an unknown key.
  if (slot >= entry_fields.size()) return;
  Slot& s = pending_.fields[slot];
  const std::string_view field = entry_fields[slot];
  switch (slot) {
    case name_field:
    case path_field:
    case type_field:
      // Only the name and type texts are stored; path is checked for its type alone.
      if (v.kind != Kind::string) return s.bad(wrong(v.kind, "a string", field, entry_record));
      if (slot == name_field) pending_.entry.name = std::move(*v.text);
      if (slot == type_field) pending_.entry.type = std::move(*v.text);
      return s.good();
    case size_field:
    case time_field:
      if (v.kind != Kind::integer) return s.bad(wrong(v.kind, "a 64-bit integer", field, entry_record));
      // For example, 9223372036854775808 yields "integer 9223372036854775808 out of range for
      // `size` in an entry".
      if (!v.int64)
        return s.bad(fmt::format("integer {} out of range for `{}` in {}", v.unsigned_value, field, entry_record));
      (slot == size_field ? pending_.entry.size : pending_.entry.time) = *v.int64;
      return s.good();
    case metadata_field:
      // Null included: permissions that are given must be a record.
      pending_.new_metadata();
      return s.bad(not_a(v.kind, meta_record));
  }
}

void Reader::read_flag(std::size_t slot, const Value& v) {
  if (slot >= meta_fields.size()) return;
  Slot& s = pending_.flags[slot];
  std::optional<bool>& flag = pending_.entry.metadata.*meta_slots[slot];
  // Null leaves a flag unset even if an earlier occurrence of the key gave it a value.
  if (v.kind == Kind::null) {
    flag.reset();
  } else if (v.kind == Kind::boolean) {
    flag = v.flag;
  } else {
    return s.bad(wrong(v.kind, "a boolean or null", meta_fields[slot], meta_record));
  }
  s.good();
}

// Counts every element skipped, but describes only the first faults_described of them.
void Reader::skip_element(std::size_t index, std::string why) {
  ++read_.skipped;
  if (read_.faults.size() < faults_described) read_.faults.push_back(fmt::format("element {}: {}", index, why));
}

// Faults rank: nesting depth, syntax, repeated key, top-level scalar, envelope array length,
// status missing or faulty, results missing, status not "ok", results not an array. Entries read
// so far are dropped on any of them. For example, {"status":"busy","results":[]} gives "status:
// busy".
Expected<Read, error::Error> Reader::finish(bool parsed) && {
  auto invalid = [](std::string why) {
    return unexpected(error::Error::api(fmt::format("invalid json response: {}", why)));
  };
  if (too_deep_)
    return invalid(fmt::format("nesting deeper than {} levels (expected {})", json_record::max_depth, envelope_record));
  if (!parsed) return invalid(fmt::format("{} (expected {})", syntax_, envelope_record));
  if (repeated_key_) return invalid(fmt::format("duplicate field `{}` in {}", *repeated_key_, envelope_record));
  if (top_scalar_) return invalid(not_a(*top_scalar_, envelope_record));
  if (!top_object_ && top_length_ != envelope_fields.size())
    return invalid(bad_length(top_length_, envelope_record, envelope_fields.size(), envelope_fields.size()));
  if (!status_.given) return invalid(missing("status", envelope_record));
  if (!status_.fault.empty()) return invalid(status_.fault);
  if (!results_) return invalid(missing("results", envelope_record));
  if (status_text_ != "ok") return unexpected(error::Error::api(fmt::format("status: {}", status_text_)));
  if (*results_ != Kind::array) {
    return unexpected(error::Error::api(
        fmt::format("invalid results: invalid type: {}, expected an array of entries", describe(*results_))));
  }
  return std::move(read_);
}

// The parser would skip a leading byte-order mark; only JSON white space
// may surround the value.
std::optional<error::Error> bom_fault(std::string_view body) {
  // Only the first three bytes of the body are compared.
  if (body.substr(0, 3) != "\xEF\xBB\xBF") return std::nullopt;
  return error::Error::api(
      fmt::format("invalid json response: byte-order mark before the value (expected {})", envelope_record));
}

// Reads a body the parser takes as given: text in memory or a stream.
template <typename... Input>
Expected<Read, error::Error> parse(Input&&... input) {
  Reader reader;
  bool parsed = false;
  // A json::exception thrown by the parser is reported as a syntax fault, just as a reported error
  // would be.
  try {
    parsed = json::sax_parse(std::forward<Input>(input)..., &reader);
  } catch (const json::exception& e) {
    reader.parse_error(0, {}, e);
  }
  return std::move(reader).finish(parsed);
}

}  // namespace

// The byte-order mark is checked before parsing, so the parser's own skipping of it never applies.
Expected<Read, error::Error> read(std::string_view body) {
  if (auto fault = bom_fault(body)) return unexpected(std::move(*fault));
  return parse(body.begin(), body.end());
}

// The hand-over between the feeding thread and the reader's: the reader's
// stream buffer shows it one piece at a time, the piece its feeder is
// waiting on, and asks for the next once the parser has used it up.
struct Feed::Pipe : std::streambuf {
  std::mutex m;
  std::condition_variable cv;
  // Points into the feeder's buffer, which stays alive while give waits.
  std::string_view piece;
  std::size_t given = 0;  // pieces handed over
  std::size_t taken = 0;  // pieces shown to the parser
  std::size_t used = 0;   // pieces the parser has read through
  bool ended = false;     // the body is complete, or abandoned
  bool done = false;      // the reader has finished
  std::optional<Expected<Read, error::Error>> result;
  std::exception_ptr thrown;
  std::thread thread;

  // Runs on the reader's thread when the parser has used up the shown piece. It first marks that
  // piece as used, which wakes give, then waits for a new piece or the end; end with no new piece
  // is EOF.
  int_type underflow() override {
    std::unique_lock lock(m);
    if (used != taken) {
      used = taken;
      cv.notify_all();
    }
    cv.wait(lock, [&] { return taken < given || ended; });
    if (taken == given) return traits_type::eof();
    ++taken;
    // setg takes char*, but the stream is only read from, never written.
    char* start = const_cast<char*>(piece.data());
    setg(start, start, start + piece.size());
    return traits_type::to_int_type(*start);
  }

  // Runs on the reader's thread. An exception is caught and stored rather than let escape the
  // thread.
  void run() {
    ::pthread_setname_np(::pthread_self(), "korvel-listing");
    std::optional<Expected<Read, error::Error>> out;
    std::exception_ptr failed;
    try {
      std::istream in(this);
      // No byte-order mark check here: Feed has checked the head before starting the thread.
      out.emplace(parse(in));
    } catch (...) {
      failed = std::current_exception();
    }
    // done is set under the lock, so a give waiting on a parse that stopped early stops waiting.
    std::lock_guard lock(m);
    result = std::move(out);
    thrown = failed;
    done = true;
    cv.notify_all();
  }

  // Once the reader is done, later pieces are dropped. Otherwise it waits until the parser has
  // read through this piece, so the caller may free the buffer on return.
  void give(std::string_view next) {
    std::unique_lock lock(m);
    if (done) return;
    piece = next;
    ++given;
    cv.notify_all();
    cv.wait(lock, [&] { return used == given || done; });
  }

  // Sets ended so that a waiting underflow returns EOF, then joins. A second call finds the thread
  // no longer joinable.
  void end() {
    {
      std::lock_guard lock(m);
      ended = true;
      cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
};

Feed::Feed(std::size_t held) : held_(held) {}

// Joins the reader's thread; a std::thread still joinable when it is destroyed would end the
// program.
Feed::~Feed() {
  if (pipe_) pipe_->end();
}

// pipe_ is set only when the thread started. The raw pointer in the lambda stays valid because end
// joins the thread before Pipe goes.
bool Feed::start() {
  auto pipe = std::make_unique<Pipe>();
  try {
    pipe->thread = std::thread([p = pipe.get()] { p->run(); });
  } catch (const std::system_error&) {
    return false;
  }
  pipe_ = std::move(pipe);
  return true;
}

void Feed::feed(std::string_view piece) {
  // An empty piece would leave underflow showing a piece with no first byte; after a refusal,
  // pieces are dropped.
  if (piece.empty() || refused_) return;
  if (pipe_) return pipe_->give(piece);
  head_.append(piece);
  // Whatever is held, the reader starts with the three bytes a byte-order
  // mark would take in hand.
  if (unthreaded_ || head_.size() <= std::max<std::size_t>(held_, 2)) return;
  if (auto fault = bom_fault(head_)) {
    refused_ = std::move(fault);
  } else if (start()) {
    // The head is the parser's first piece; give returns once it is used, so the head may be
    // freed.
    pipe_->give(head_);
  } else {
    // With no thread, the whole body is gathered and read in finish.
    unthreaded_ = true;
    return;
  }
  // Swapping with an empty string releases the head's capacity, which clear would keep.
  std::string().swap(head_);
}

// Without a thread, the gathered body is read whole, and read checks the byte-order mark itself.
// With one, an exception from the reader's thread is rethrown here, on the caller's.
Expected<Read, error::Error> Feed::finish() {
  if (refused_) return unexpected(*refused_);
  if (!pipe_) {
    auto out = read(head_);
    std::string().swap(head_);
    return out;
  }
  pipe_->end();
  if (pipe_->thrown) std::rethrow_exception(pipe_->thrown);
  return std::move(*pipe_->result);
}

}  // namespace korvel_core::remote::quorvanta::listing_reader
