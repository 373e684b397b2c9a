/*
 * Reads one change message from JSON text. It returns nullopt when the text does not parse, a
 * field is missing, or a field has the wrong type; jr reports the failure under the record name.
 */
#include "korvel_core/remote/quorvanta/watch_message.hpp"

#include "json_record.hpp"

namespace korvel_core::remote::quorvanta {

std::optional<WatchMessage> read_watch_message(std::string_view text) {
  namespace jr = json_record;
  constexpr std::string_view record = "a change message";
  auto value = jr::parse(text, record);
  if (!value) return std::nullopt;
  // The array form must carry "target" too, even as null.
  auto f = jr::fields(*value, {"kind", "op", "path", "target"}, 4, record);
  if (!f) return std::nullopt;
  auto kind = jr::string((*f)[0], "kind", record);
  auto op = jr::string((*f)[1], "op", record);
  auto path = jr::string((*f)[2], "path", record);
  // Only target may be null; kind, op and path must be strings.
  auto target = jr::string_or_null((*f)[3], "target", record);
  if (!kind || !op || !path || !target) return std::nullopt;
  return WatchMessage{std::move(kind).value(), std::move(op).value(), std::move(path).value(),
                      std::move(target).value()};
}

}  // namespace korvel_core::remote::quorvanta
