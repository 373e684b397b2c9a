/*
 * Builds SFTP request packets and parses the server's replies. Each builder calls `begin`, which
 * leaves four bytes for the length and writes the type byte. It then appends big-endian fields
 * through `put_u32`, `put_u64`, `put_string` and `put_attrs`, and `finish` writes the length of
 * everything after those four bytes. Reading goes through `Cursor`, which consumes a span from the
 * front and returns nullopt rather than read past the end. `parse_version` and `parse_answer` take
 * packets that begin at the type byte and report truncation as text.
 */
#include "korvel_core/remote/sftp/packets.hpp"

#include <fmt/format.h>

#include <cstring>

namespace korvel_core::remote::sftp::packets {
namespace {

// Starts a packet: room for the length, then the type.
Bytes begin(Type type, std::size_t reserve = 0) {
  Bytes out;
  // The base of 9 covers the length, the type and a four-byte field; callers add an estimate for
  // the rest.
  out.reserve(9 + reserve);
  out.resize(4);
  out.push_back(static_cast<std::uint8_t>(type));
  return out;
}

Bytes finish(Bytes out) {
  // The length excludes its own four bytes. An init packet is 9 bytes in all, so it carries a
  // length of 5.
  const auto n = static_cast<std::uint32_t>(out.size() - 4);
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  return out;
}

// Fields follow a fixed order, and each is written only when present. `flags()` tests the same
// members, so the flag word always agrees with what follows it.
void put_attrs(Bytes& out, const Attrs& a) {
  put_u32(out, a.flags());
  if (a.size) put_u64(out, *a.size);
  if (a.owner) {
    put_u32(out, a.owner->uid);
    put_u32(out, a.owner->gid);
  }
  if (a.permissions) put_u32(out, *a.permissions);
  if (a.times) {
    put_u32(out, a.times->atime);
    put_u32(out, a.times->mtime);
  }
  if (!a.extended.empty()) {
    // The extension count comes first, followed by each name and data pair as strings.
    put_u32(out, static_cast<std::uint32_t>(a.extended.size()));
    for (const auto& e : a.extended) {
      put_string(out, e.type);
      put_string(out, e.data);
    }
  }
}

// Names an unexpected type by its number, for error messages.
std::string type_name(std::uint8_t t) { return fmt::format("packet type {}", t); }

}  // namespace

std::uint32_t Attrs::flags() const {
  std::uint32_t f = 0;
  if (size) f |= flag_size;
  if (owner) f |= flag_uid_gid;
  if (permissions) f |= flag_permissions;
  if (times) f |= flag_times;
  if (!extended.empty()) f |= flag_extended;
  return f;
}

void put_u32(Bytes& out, std::uint32_t v) {
  // Most significant byte first.
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

void put_u64(Bytes& out, std::uint64_t v) {
  // The high half goes first, giving an eight-byte big-endian value.
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}

void put_string(Bytes& out, std::string_view s) {
  // A four-byte length is followed by the raw bytes, with no terminator.
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Init carries the version where other requests carry an id.
Bytes init(std::uint32_t version) {
  auto out = begin(Type::Init);
  put_u32(out, version);
  return finish(std::move(out));
}

Bytes open(std::uint32_t id, std::string_view path, std::uint32_t pflags, const Attrs& attrs) {
  auto out = begin(Type::Open, path.size() + 16);
  put_u32(out, id);
  put_string(out, path);
  put_u32(out, pflags);
  put_attrs(out, attrs);
  return finish(std::move(out));
}

Bytes close(std::uint32_t id, std::string_view handle) { return handle_request(Type::Close, id, handle); }

// The request is the id, the handle, a 64-bit offset and a 32-bit length to read.
Bytes read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length) {
  auto out = begin(Type::Read, handle.size() + 20);
  put_u32(out, id);
  put_string(out, handle);
  put_u64(out, offset);
  put_u32(out, length);
  return finish(std::move(out));
}

Bytes write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::span<const std::uint8_t> data) {
  auto out = begin(Type::Write, handle.size() + data.size() + 20);
  put_u32(out, id);
  put_string(out, handle);
  put_u64(out, offset);
  // The data goes out as a length-prefixed string.
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return finish(std::move(out));
}

// This is the shared layout for requests made of an id and one string.
Bytes path_request(Type type, std::uint32_t id, std::string_view path) {
  auto out = begin(type, path.size() + 8);
  put_u32(out, id);
  put_string(out, path);
  return finish(std::move(out));
}

// A handle request has the same layout as a path request, so it reuses that builder.
Bytes handle_request(Type type, std::uint32_t id, std::string_view handle) { return path_request(type, id, handle); }

Bytes mkdir(std::uint32_t id, std::string_view path, const Attrs& attrs) {
  auto out = begin(Type::Mkdir, path.size() + 12);
  put_u32(out, id);
  put_string(out, path);
  put_attrs(out, attrs);
  return finish(std::move(out));
}

Bytes fsetstat(std::uint32_t id, std::string_view handle, const Attrs& attrs) {
  auto out = begin(Type::Fsetstat, handle.size() + 12);
  put_u32(out, id);
  put_string(out, handle);
  put_attrs(out, attrs);
  return finish(std::move(out));
}

Bytes rename(std::uint32_t id, std::string_view from, std::string_view to) {
  auto out = begin(Type::Rename, from.size() + to.size() + 12);
  put_u32(out, id);
  put_string(out, from);
  put_string(out, to);
  return finish(std::move(out));
}

Bytes extended(std::uint32_t id, std::string_view name, std::span<const std::uint8_t> payload) {
  auto out = begin(Type::Extended, name.size() + payload.size() + 8);
  put_u32(out, id);
  put_string(out, name);
  // The payload is appended as given, so the caller must already have encoded its fields.
  out.insert(out.end(), payload.begin(), payload.end());
  return finish(std::move(out));
}

// Decodes any big-endian u32; `Cursor::u32` and `answer_id` use it too, not only for packet
// lengths.
std::uint32_t packet_length(std::span<const std::uint8_t, 4> p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::optional<std::uint8_t> Cursor::u8() {
  if (rest_.empty()) return std::nullopt;
  const auto v = rest_[0];
  rest_ = rest_.subspan(1);
  return v;
}

std::optional<std::uint32_t> Cursor::u32() {
  // On failure nothing is consumed; a later failure in `u64` or `string` may leave earlier parts
  // consumed, and the callers here then give up on the whole packet.
  if (rest_.size() < 4) return std::nullopt;
  const auto v = packet_length(rest_.first<4>());
  rest_ = rest_.subspan(4);
  return v;
}

std::optional<std::uint64_t> Cursor::u64() {
  const auto hi = u32();
  if (!hi) return std::nullopt;
  const auto lo = u32();
  if (!lo) return std::nullopt;
  return (std::uint64_t(*hi) << 32) | *lo;
}

std::optional<std::string> Cursor::string() {
  const auto n = u32();
  // The declared length must fit in what remains, so a string can never run past the packet.
  if (!n || *n > rest_.size()) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(rest_.data()), *n);
  rest_ = rest_.subspan(*n);
  return s;
}

// Mirrors the order of `put_attrs`, reading a field only when its flag bit is set.
std::optional<Attrs> Cursor::attrs() {
  const auto flags = u32();
  if (!flags) return std::nullopt;
  Attrs a;
  if (*flags & Attrs::flag_size) {
    a.size = u64();
    if (!a.size) return std::nullopt;
  }
  if (*flags & Attrs::flag_uid_gid) {
    const auto uid = u32();
    const auto gid = u32();
    if (!uid || !gid) return std::nullopt;
    a.owner = Attrs::Owner{*uid, *gid};
  }
  if (*flags & Attrs::flag_permissions) {
    a.permissions = u32();
    if (!a.permissions) return std::nullopt;
  }
  if (*flags & Attrs::flag_times) {
    const auto atime = u32();
    const auto mtime = u32();
    if (!atime || !mtime) return std::nullopt;
    a.times = Attrs::Times{*atime, *mtime};
  }
  if (*flags & Attrs::flag_extended) {
    const auto count = u32();
    if (!count) return std::nullopt;
    // Each pair takes at least eight bytes: no count can ask for more than
    // the packet holds.
    if (*count > rest_.size() / 8) return std::nullopt;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto type = string();
      auto data = string();
      if (!type || !data) return std::nullopt;
      a.extended.push_back({std::move(*type), std::move(*data)});
    }
  }
  return a;
}

Expected<Version, std::string> parse_version(std::span<const std::uint8_t> packet) {
  Cursor c(packet);
  const auto type = c.u8();
  if (!type) return unexpected(std::string("empty packet"));
  if (*type != static_cast<std::uint8_t>(Type::Version))
    return unexpected(fmt::format("expected the version, got {}", type_name(*type)));
  Version v;
  const auto version = c.u32();
  if (!version) return unexpected(std::string("truncated version packet"));
  v.version = *version;
  // Extension pairs fill the rest of the packet; any leftover that is not a whole pair fails the
  // parse.
  while (!c.empty()) {
    auto name = c.string();
    auto data = c.string();
    if (!name || !data) return unexpected(std::string("truncated version packet"));
    v.extensions.push_back({std::move(*name), std::move(*data)});
  }
  return v;
}

// Reads the id in bytes 1 to 4 without checking the type, so a reply can be routed before it is
// fully parsed.
std::optional<std::uint32_t> answer_id(std::span<const std::uint8_t> packet) {
  if (packet.size() < 5) return std::nullopt;
  return packet_length(packet.subspan(1).first<4>());
}

Expected<Answer, std::string> parse_answer(std::span<const std::uint8_t> packet) {
  Cursor c(packet);
  const auto type = c.u8();
  const auto id = c.u32();
  if (!type || !id) return unexpected(std::string("truncated packet"));
  const auto truncated = [&] { return unexpected(fmt::format("truncated {}", type_name(*type))); };
  // The `Status{}` reply is only a placeholder, and each accepted case below replaces it.
  Answer a{*id, Status{}};
  switch (static_cast<Type>(*type)) {
    case Type::Status: {
      Status s;
      const auto code = c.u32();
      if (!code) return truncated();
      s.code = *code;
      // Version 3 servers may leave out the message and language.
      if (!c.empty()) {
        auto message = c.string();
        if (!message) return truncated();
        s.message = std::move(*message);
        if (!c.empty()) {
          auto language = c.string();
          if (!language) return truncated();
          s.language = std::move(*language);
        }
      }
      a.reply = std::move(s);
      break;
    }
    case Type::Handle: {
      auto h = c.string();
      if (!h) return truncated();
      a.reply = Handle{std::move(*h)};
      break;
    }
    case Type::Data: {
      const auto n = c.u32();
      if (!n) return truncated();
      // Nine bytes (type, id and length) have been read by now, so the data starts at offset 9.
      const auto rest = packet.subspan(9);
      if (*n > rest.size()) return truncated();
      a.reply = Data{Bytes(rest.begin(), rest.begin() + *n)};
      break;
    }
    case Type::Name: {
      const auto count = c.u32();
      if (!count) return truncated();
      // An entry takes at least twelve bytes.
      if (*count > (packet.size() - 9) / 12) return truncated();
      Name n;
      n.entries.reserve(*count);
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto name = c.string();
        auto long_name = c.string();
        if (!name || !long_name) return truncated();
        auto attrs = c.attrs();
        if (!attrs) return truncated();
        n.entries.push_back({std::move(*name), std::move(*long_name), std::move(*attrs)});
      }
      a.reply = std::move(n);
      break;
    }
    case Type::Attrs: {
      auto attrs = c.attrs();
      if (!attrs) return truncated();
      a.reply = AttrsReply{std::move(*attrs)};
      break;
    }
    case Type::ExtendedReply: {
      // Everything after the type and the id is kept raw for the caller to decode.
      const auto rest = packet.subspan(5);
      a.reply = ExtendedReply{Bytes(rest.begin(), rest.end())};
      break;
    }
    default:
      // Any other type, including request types, is rejected.
      return unexpected(fmt::format("unexpected {}", type_name(*type)));
  }
  return a;
}

}  // namespace korvel_core::remote::sftp::packets
