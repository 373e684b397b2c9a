#pragma once
// The SFTP version 3 messages: encoding of the client's requests and decoding
// of the server's answers. Pure; every packet is length-prefixed on the wire
// ("uint32 length, byte type, payload"), and the decoders take a packet
// without its length. Malformed answers are reported, never trusted.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel_core/expected.hpp"

namespace korvel_core::remote::sftp::packets {

using Bytes = std::vector<std::uint8_t>;

enum class Type : std::uint8_t {
  Init = 1,
  Version = 2,
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  Lstat = 7,
  Fstat = 8,
  Fsetstat = 10,
  Opendir = 11,
  Readdir = 12,
  Remove = 13,
  Mkdir = 14,
  Rmdir = 15,
  Stat = 17,
  Rename = 18,
  Status = 101,
  Handle = 102,
  Data = 103,
  Name = 104,
  Attrs = 105,
  Extended = 200,
  ExtendedReply = 201,
};

// Open flags (pflags).
namespace open_flags {
inline constexpr std::uint32_t read = 0x01;
inline constexpr std::uint32_t write = 0x02;
inline constexpr std::uint32_t append = 0x04;
inline constexpr std::uint32_t create = 0x08;
inline constexpr std::uint32_t truncate = 0x10;
inline constexpr std::uint32_t exclusive = 0x20;
}  // namespace open_flags

// Status codes.
namespace status {
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t eof = 1;
inline constexpr std::uint32_t no_such_file = 2;
inline constexpr std::uint32_t permission_denied = 3;
inline constexpr std::uint32_t failure = 4;
inline constexpr std::uint32_t bad_message = 5;
inline constexpr std::uint32_t op_unsupported = 8;
}  // namespace status

// An attribute block; each group is present or absent as its flag says.
struct Attrs {
  static constexpr std::uint32_t flag_size = 0x1;
  static constexpr std::uint32_t flag_uid_gid = 0x2;
  static constexpr std::uint32_t flag_permissions = 0x4;
  static constexpr std::uint32_t flag_times = 0x8;
  static constexpr std::uint32_t flag_extended = 0x80000000;

  struct Owner {
    std::uint32_t uid;
    std::uint32_t gid;
    friend bool operator==(const Owner&, const Owner&) = default;
  };
  struct Times {
    std::uint32_t atime;
    std::uint32_t mtime;
    friend bool operator==(const Times&, const Times&) = default;
  };
  struct Extension {
    std::string type;
    std::string data;
    friend bool operator==(const Extension&, const Extension&) = default;
  };

  std::optional<std::uint64_t> size;
  std::optional<Owner> owner;
  std::optional<std::uint32_t> permissions;  // POSIX mode with the file-type bits
  std::optional<Times> times;
  std::vector<Extension> extended;

  std::uint32_t flags() const;
  friend bool operator==(const Attrs&, const Attrs&) = default;
};

// The file-type field of the permissions.
inline constexpr std::uint32_t type_mask = 0170000;
inline constexpr std::uint32_t type_dir = 0040000;
inline constexpr std::uint32_t type_link = 0120000;

// Requests. Each returns a whole packet, length included. Every request but
// INIT carries the caller's request id.
Bytes init(std::uint32_t version);
Bytes open(std::uint32_t id, std::string_view path, std::uint32_t pflags, const Attrs& attrs);
Bytes close(std::uint32_t id, std::string_view handle);
Bytes read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length);
Bytes write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::span<const std::uint8_t> data);
// STAT, LSTAT, OPENDIR, REMOVE and RMDIR: a path alone.
Bytes path_request(Type type, std::uint32_t id, std::string_view path);
// FSTAT and READDIR: a handle alone.
Bytes handle_request(Type type, std::uint32_t id, std::string_view handle);
Bytes mkdir(std::uint32_t id, std::string_view path, const Attrs& attrs);
Bytes fsetstat(std::uint32_t id, std::string_view handle, const Attrs& attrs);
Bytes rename(std::uint32_t id, std::string_view from, std::string_view to);
// An extension request: its name and its own payload, already encoded.
Bytes extended(std::uint32_t id, std::string_view name, std::span<const std::uint8_t> payload);

// Payload pieces for extension requests.
void put_u32(Bytes& out, std::uint32_t v);
void put_u64(Bytes& out, std::uint64_t v);
void put_string(Bytes& out, std::string_view s);

// The length in front of a packet; the packet that follows has this many bytes.
std::uint32_t packet_length(std::span<const std::uint8_t, 4> prefix);

// Answers.
struct Version {
  struct Extension {
    std::string name;
    std::string data;
    friend bool operator==(const Extension&, const Extension&) = default;
  };
  std::uint32_t version = 0;
  std::vector<Extension> extensions;
  friend bool operator==(const Version&, const Version&) = default;
};

struct Status {
  std::uint32_t code = 0;
  std::string message;
  std::string language;
  friend bool operator==(const Status&, const Status&) = default;
};
struct Handle {
  std::string handle;
  friend bool operator==(const Handle&, const Handle&) = default;
};
struct Data {
  Bytes data;
  friend bool operator==(const Data&, const Data&) = default;
};
struct Entry {
  std::string name;
  std::string long_name;
  Attrs attrs;
  friend bool operator==(const Entry&, const Entry&) = default;
};
struct Name {
  std::vector<Entry> entries;
  friend bool operator==(const Name&, const Name&) = default;
};
struct AttrsReply {
  Attrs attrs;
  friend bool operator==(const AttrsReply&, const AttrsReply&) = default;
};
struct ExtendedReply {
  Bytes data;  // the extension's own payload
  friend bool operator==(const ExtendedReply&, const ExtendedReply&) = default;
};

using Reply = std::variant<Status, Handle, Data, Name, AttrsReply, ExtendedReply>;

struct Answer {
  std::uint32_t id;
  Reply reply;
};

// A packet (type and payload, without the length). The failure text says
// what was wrong with it.
Expected<Version, std::string> parse_version(std::span<const std::uint8_t> packet);
Expected<Answer, std::string> parse_answer(std::span<const std::uint8_t> packet);
// The request id of an answer, when the packet is long enough to hold one.
std::optional<std::uint32_t> answer_id(std::span<const std::uint8_t> packet);

// Readers for extension payloads: a cursor over bytes that fails once any
// read runs past the end.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<std::string> string();
  std::optional<Attrs> attrs();
  bool empty() const { return rest_.empty(); }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace korvel_core::remote::sftp::packets
