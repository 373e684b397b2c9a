#pragma once
// Strict reading of the small JSON records of the Quorvanta API: a record is
// an object with named fields or, equally, an array of the field values in
// their declared order. Wrong types are faults of the whole text; unknown keys
// are skipped.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_core/expected.hpp"

namespace korvel_core::remote::quorvanta::json_record {

using nlohmann::json;

// Arrays and objects nested deeper than this are refused: the generic tree is
// copied and compared recursively, so a hostile answer of a few hundred
// kilobytes of "[" could otherwise exhaust the stack.
inline constexpr int max_depth = 128;

// The whole text as one JSON value with nothing but white space around it.
// A key given twice in the top-level object is refused; deeper down the later
// one wins. `record` names what was expected, for the fault description.
Expected<json, std::string> parse(std::string_view text, std::string_view record);

// A record's field values in declaration order, nullptr where missing.
// `required` is the number of leading fields an array form must hold.
Expected<std::vector<const json*>, std::string> fields(const json& value,
                                                       std::initializer_list<std::string_view> names,
                                                       std::size_t required, std::string_view record);

// Field readers; `value` nullptr means the field is missing.
Expected<std::string, std::string> string(const json* value, std::string_view field, std::string_view record);
Expected<std::optional<std::string>, std::string> string_or_null(const json* value, std::string_view field,
                                                                 std::string_view record);
Expected<std::int64_t, std::string> int64(const json* value, std::string_view field, std::string_view record);
Expected<std::optional<bool>, std::string> bool_or_null(const json* value, std::string_view field,
                                                        std::string_view record);

// "a string", "an integer", ... for fault descriptions.
std::string_view describe(const json& value);
// The reader's message of `e` without its "[json.exception...] " prefix.
std::string reader_text(const json::exception& e);

}  // namespace korvel_core::remote::quorvanta::json_record
