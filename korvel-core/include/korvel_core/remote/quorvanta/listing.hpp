#pragma once
// The records a folder listing answer is read into, and the strict reading of
// that answer: any fault of the answer fails the whole listing, so a partly
// understood listing never reaches the mount.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_core/expected.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/file.hpp"

namespace korvel_core::remote::quorvanta {

// An entry's permissions; absent means granted.
struct Meta {
  std::optional<bool> can_read;
  std::optional<bool> can_upload;
  std::optional<bool> can_create_file;
  std::optional<bool> can_create_directory;
  std::optional<bool> can_rename;
  std::optional<bool> can_move;
  std::optional<bool> can_delete;
  friend bool operator==(const Meta&, const Meta&) = default;
};

struct Entry {
  std::string name;
  std::string path;       // the server's full path; not used
  std::int64_t size = 0;  // negative: no size
  std::int64_t time = 0;  // milliseconds since the epoch; 0 or negative: no time
  std::string type;       // "directory" marks a folder
  Meta metadata;

  file::FileInfo info() &&;

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Envelope {
  std::string status;
  nlohmann::json results;  // read only once `status` says "ok"
};

// The whole body as an envelope, or a description of why it is not one.
Expected<Envelope, std::string> read_envelope(std::string_view body);
// One element of "results", or a description naming what was wrong.
Expected<Entry, std::string> read_entry(const nlohmann::json& value);

// The entries of a listing answer's body, in the server's order. Fails with
// Api "invalid json response: {}", "status: {}" or "invalid results: {}".
// A caller that cannot read the body reports "invalid json response: {}" with
// its own description of the read failure.
Expected<std::vector<Entry>, error::Error> unwrap_results(std::string_view body);

// The listing of `folder` (its server path) as FileInfo records in the
// server's order, without the entries whose names are unusable as local file
// names (logged as warnings).
std::vector<file::FileInfo> infos(std::vector<Entry> entries, std::string_view folder);

}  // namespace korvel_core::remote::quorvanta
