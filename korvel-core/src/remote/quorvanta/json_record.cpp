/*
 * Reads the small JSON records of the API in three steps: parse checks the whole text, refusing
 * deep nesting and repeated top-level keys through the reader's callback; fields maps either an
 * object's keys or an array's positions onto a fixed list of names; and the typed readers turn
 * each resulting pointer into a value or a fault message. The pointers from fields point into the
 * parsed value, so that value must outlive them. Every fault is returned as text naming the field
 * and the record, never thrown.
 */
#include "json_record.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace korvel_core::remote::quorvanta::json_record {
namespace {

std::string missing(std::string_view field, std::string_view record) {
  return fmt::format("missing field `{}` in {}", field, record);
}

std::string wrong(const json& value, std::string_view expected, std::string_view field,
                  std::string_view record) {
  return fmt::format("invalid type: {}, expected {} for `{}` in {}", describe(value), expected, field,
                     record);
}

// Thrown out of the reader's callback to stop at the depth limit.
struct TooDeep {};

}  // namespace

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string reader_text(const json::exception& e) {
  // Only a message opening with '[' is cut, at its first "] "; any other message is returned
  // whole.
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The nlohmann value_t kinds without a case of their own, such as binary and discarded, fall to
// the default.
std::string_view describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a floating-point number";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

Expected<json, std::string> parse(std::string_view text, std::string_view record) {
  // The reader would skip a leading byte-order mark; only JSON white space may
  // surround the value.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return unexpected(fmt::format("byte-order mark before the value (expected {})", record));
  // Holds only top-level keys; keys of nested objects are never checked for repeats.
  std::unordered_set<std::string> seen;
  std::optional<std::string> repeated;
  auto note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    // The depth passed with a start event counts the containers already open, so a container
    // opened with max_depth of them open is refused.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw TooDeep{};
    }
    // Depth 1 keys are exactly those of a top-level object.
    if (event == json::parse_event_t::key && depth == 1 && !repeated) {
      const auto& key = parsed.get_ref<const std::string&>();
      // Only the first repeated key is kept and reported.
      if (!seen.insert(key).second) repeated = key;
    }
    return true;
  };
  json value;
  try {
    // The callback always returns true, so no element is dropped from the result.
    value = json::parse(text.begin(), text.end(), note_keys);
  } catch (const json::exception& e) {
    return unexpected(fmt::format("{} (expected {})", reader_text(e), record));
  } catch (const TooDeep&) {
    return unexpected(fmt::format("nesting deeper than {} levels (expected {})", max_depth, record));
  }
  // Checked after a successful parse, so a syntax fault or too deep nesting is reported ahead of a
  // repeated key.
  if (repeated) return unexpected(fmt::format("duplicate field `{}` in {}", *repeated, record));
  return value;
}

Expected<std::vector<const json*>, std::string> fields(const json& value,
                                                       std::initializer_list<std::string_view> names,
                                                       std::size_t required, std::string_view record) {
  // Slot i belongs to the i-th name; an unfilled slot stays nullptr and reads as missing.
  std::vector<const json*> out(names.size(), nullptr);
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      std::size_t i = 0;
      for (auto name : names) {
        // Keys not among names are skipped; should two names be equal, both slots get the same
        // item.
        if (key == name) out[i] = &item;
        ++i;
      }
    }
    // The object form does not check required; a missing field shows up only when its reader gets
    // nullptr.
    return out;
  }
  if (value.is_array()) {
    // With three names and required 2, an array of 2 or 3 elements passes and a 2-element one
    // leaves the third slot nullptr; 1 or 4 elements are refused.
    if (value.size() < required || value.size() > names.size()) {
      return unexpected(fmt::format("invalid length {}, expected {} with {} to {} elements", value.size(),
                                    record, required, names.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  return unexpected(fmt::format("invalid type: {}, expected {}", describe(value), record));
}

Expected<std::string, std::string> string(const json* value, std::string_view field,
                                          std::string_view record) {
  // An explicit JSON null is not missing: it fails the type check below as "null".
  if (!value) return unexpected(missing(field, record));
  if (!value->is_string()) return unexpected(wrong(*value, "a string", field, record));
  return value->get<std::string>();
}

Expected<std::optional<std::string>, std::string> string_or_null(const json* value, std::string_view field,
                                                                 std::string_view record) {
  // A missing field and an explicit null both give an empty optional.
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return unexpected(wrong(*value, "a string or null", field, record));
  return std::optional<std::string>(value->get<std::string>());
}

Expected<std::int64_t, std::string> int64(const json* value, std::string_view field,
                                          std::string_view record) {
  if (!value) return unexpected(missing(field, record));
  if (value->is_number_unsigned()) {
    // Unsigned is how the reader holds every non-negative integer literal.
    auto u = value->get<std::uint64_t>();
    // 9223372036854775808 is one past INT64_MAX and is refused here.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      return unexpected(fmt::format("integer {} out of range for `{}` in {}", u, field, record));
    }
    return static_cast<std::int64_t>(u);
  }
  // Floating-point numbers, even a whole one like 1.0, fall through to the type fault.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return unexpected(wrong(*value, "a 64-bit integer", field, record));
}

Expected<std::optional<bool>, std::string> bool_or_null(const json* value, std::string_view field,
                                                        std::string_view record) {
  if (!value || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) return unexpected(wrong(*value, "a boolean or null", field, record));
  return std::optional<bool>(value->get<bool>());
}

}  // namespace korvel_core::remote::quorvanta::json_record
