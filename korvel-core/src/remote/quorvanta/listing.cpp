#include "korvel_core/remote/quorvanta/listing.hpp"

#include <chrono>
#include <limits>

#include "json_record.hpp"
#include "korvel_core/remote/names.hpp"

namespace korvel_core::remote::quorvanta {
namespace {

namespace jr = json_record;

constexpr std::string_view envelope_record = "the envelope";
constexpr std::string_view entry_record = "an entry";
constexpr std::string_view meta_record = "the permissions";

// Evaluates an Expected<_, std::string>; on failure returns its error.
#define KORVEL_TRY(var, expr)                                            \
  auto var##_result = (expr);                                            \
  if (!var##_result) return unexpected(std::move(var##_result).error()); \
  auto var = std::move(var##_result).value()

Expected<Meta, std::string> read_meta(const nlohmann::json* value) {
  if (!value) return Meta{};
  KORVEL_TRY(f, jr::fields(*value,
                           {"can_read", "can_upload", "can_create_file", "can_create_directory", "can_rename",
                            "can_move", "can_delete"},
                           0, meta_record));
  Meta meta;
  std::optional<bool>* slots[] = {
      &meta.can_read,   &meta.can_upload, &meta.can_create_file, &meta.can_create_directory,
      &meta.can_rename, &meta.can_move,   &meta.can_delete};
  static constexpr std::string_view keys[] = {
      "can_read",   "can_upload", "can_create_file", "can_create_directory",
      "can_rename", "can_move",   "can_delete"};
  for (std::size_t i = 0; i < f.size(); ++i) {
    KORVEL_TRY(flag, jr::bool_or_null(f[i], keys[i], meta_record));
    *slots[i] = flag;
  }
  return meta;
}

// The epoch plus `ms` milliseconds, when the clock can hold it.
std::optional<std::chrono::system_clock::time_point> time_of(std::int64_t ms) {
  using namespace std::chrono;
  if (ms <= 0) return std::nullopt;
  const auto secs = ms / 1000;
  const auto nanos = (ms % 1000) * 1'000'000;
  using Rep = system_clock::duration::rep;
  constexpr auto per_second = duration_cast<system_clock::duration>(seconds(1)).count();
  // Far beyond the clock's range (centuries ahead) is no usable time at all.
  if (secs > (std::numeric_limits<Rep>::max() - nanos) / per_second) return std::nullopt;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace

Expected<Envelope, std::string> read_envelope(std::string_view body) {
  KORVEL_TRY(value, jr::parse(body, envelope_record));
  KORVEL_TRY(f, jr::fields(value, {"status", "results"}, 2, envelope_record));
  KORVEL_TRY(status, jr::string(f[0], "status", envelope_record));
  if (!f[1]) return unexpected(fmt::format("missing field `results` in {}", envelope_record));
  // `value` is ours: take "results" out of it rather than copy the tree.
  return Envelope{std::move(status), std::move(*const_cast<nlohmann::json*>(f[1]))};
}

Expected<Entry, std::string> read_entry(const nlohmann::json& value) {
  KORVEL_TRY(f, jr::fields(value, {"name", "path", "size", "time", "type", "metadata"}, 5, entry_record));
  Entry entry;
  KORVEL_TRY(name, jr::string(f[0], "name", entry_record));
  entry.name = std::move(name);
  if (f[1]) {
    KORVEL_TRY(path, jr::string(f[1], "path", entry_record));
    entry.path = std::move(path);
  }
  if (f[2]) {
    KORVEL_TRY(size, jr::int64(f[2], "size", entry_record));
    entry.size = size;
  }
  if (f[3]) {
    KORVEL_TRY(time, jr::int64(f[3], "time", entry_record));
    entry.time = time;
  }
  KORVEL_TRY(type, jr::string(f[4], "type", entry_record));
  entry.type = std::move(type);
  KORVEL_TRY(meta, read_meta(f[5]));
  entry.metadata = meta;
  return entry;
}

Expected<std::vector<Entry>, error::Error> unwrap_results(std::string_view body) {
  auto envelope = read_envelope(body);
  if (!envelope)
    return unexpected(error::Error::api(fmt::format("invalid json response: {}", envelope.error())));
  if (envelope->status != "ok")
    return unexpected(error::Error::api(fmt::format("status: {}", envelope->status)));
  const auto& results = envelope->results;
  if (!results.is_array()) {
    return unexpected(error::Error::api(fmt::format(
        "invalid results: invalid type: {}, expected an array of entries", jr::describe(results))));
  }
  std::vector<Entry> entries;
  entries.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto entry = read_entry(results[i]);
    if (!entry) {
      return unexpected(error::Error::api(fmt::format("invalid results: element {}: {}", i, entry.error())));
    }
    entries.push_back(std::move(entry).value());
  }
  return entries;
}

file::FileInfo Entry::info() && {
  const bool dir = type == "directory";
  auto granted = [](const std::optional<bool>& flag) { return flag.value_or(true); };
  file::FileInfo out;
  out.name = std::move(name);
  out.is_dir = dir;
  if (size >= 0) out.size = static_cast<std::uint64_t>(size);
  out.mtime = time_of(time);
  out.can_read = granted(metadata.can_read);
  if (dir) {
    // The first creation permission the server states decides alone.
    out.can_write = metadata.can_create_file        ? *metadata.can_create_file
                    : metadata.can_create_directory ? *metadata.can_create_directory
                                                    : true;
  } else {
    out.can_write = granted(metadata.can_upload);
  }
  out.can_rename = granted(metadata.can_rename);
  out.can_move = granted(metadata.can_move);
  out.can_delete = granted(metadata.can_delete);
  return out;
}

std::vector<file::FileInfo> infos(std::vector<Entry> entries, std::string_view folder) {
  std::vector<file::FileInfo> out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(std::move(entry).info());
  return names::drop_unsafe(std::move(out), folder);
}

}  // namespace korvel_core::remote::quorvanta
