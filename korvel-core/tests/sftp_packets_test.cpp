// The SFTP version 3 messages byte for byte: the requests the client sends
// (OPEN and MKDIR with exactly the flags and attribute blocks asked for), and
// the answers it accepts or refuses as malformed.

#include "korvel_core/remote/sftp/packets.hpp"

#include <gtest/gtest.h>

namespace {

namespace packets = korvel_core::remote::sftp::packets;
using Bytes = packets::Bytes;

// Lets expected packets be written as small ints; each value is truncated to one byte.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// A packet as the server would send it, without its length.
struct Packet {
  // Each method appends in SFTP wire order and returns *this for chaining. There is no length
  // prefix, matching what parse_answer and parse_version take.
  Bytes b;
  Packet& u8(int v) {
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Packet& u32(std::uint32_t v) {
    packets::put_u32(b, v);
    return *this;
  }
  Packet& u64(std::uint64_t v) {
    packets::put_u64(b, v);
    return *this;
  }
  Packet& str(std::string_view s) {
    packets::put_string(b, s);
    return *this;
  }
};

TEST(Packets, OpenAndMkdirCarryExactlyTheFlagsGiven) {
  // An upload's temporary file: WRITE|CREAT|TRUNC (0x1a), no attributes.
  Bytes open = bytes({0, 0, 0, 33, 3, 0, 0, 0, 7, 0, 0, 0, 16});
  append(open, "a.txt.korvel.tmp");
  auto tail = bytes({0, 0, 0, 0x1a, 0, 0, 0, 0});
  open.insert(open.end(), tail.begin(), tail.end());
  // An empty Attrs encodes as a zero flag word only, which is the four zero bytes ending the
  // expected packet.
  EXPECT_EQ(packets::open(7, "a.txt.korvel.tmp", packets::open_flags::write | packets::open_flags::create |
                                                   packets::open_flags::truncate, {}),
            open);

  // A folder with an empty attribute block: the server picks the mode.
  Bytes mkdir = bytes({0, 0, 0, 16, 14, 0, 0, 0, 1, 0, 0, 0, 3});
  append(mkdir, "a/b");
  tail = bytes({0, 0, 0, 0});
  mkdir.insert(mkdir.end(), tail.begin(), tail.end());
  EXPECT_EQ(packets::mkdir(1, "a/b", {}), mkdir);

  // Reading only.
  EXPECT_EQ(packets::open(2, "f", packets::open_flags::read, {}),
            bytes({0, 0, 0, 18, 3, 0, 0, 0, 2, 0, 0, 0, 1, 'f', 0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(Packets, OtherRequests) {
  EXPECT_EQ(packets::init(3), bytes({0, 0, 0, 5, 1, 0, 0, 0, 3}));
  // The offset has bits in both 32-bit halves, so the expected bytes check that all eight offset
  // bytes are written high byte first.
  EXPECT_EQ(packets::read(9, "h", 0x100000002ull, 32768),
            bytes({0, 0, 0, 22, 5, 0, 0, 0, 9, 0, 0, 0, 1, 'h', 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0x80, 0}));
  const Bytes data = {'x', 'y'};
  EXPECT_EQ(packets::write(4, "h", 5, data),
            bytes({0, 0, 0, 24, 6, 0, 0, 0, 4, 0, 0, 0, 1, 'h', 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2, 'x', 'y'}));
  EXPECT_EQ(packets::path_request(packets::Type::Stat, 1, "p"), bytes({0, 0, 0, 10, 17, 0, 0, 0, 1, 0, 0, 0, 1, 'p'}));
  EXPECT_EQ(packets::handle_request(packets::Type::Readdir, 1, "h"),
            bytes({0, 0, 0, 10, 12, 0, 0, 0, 1, 0, 0, 0, 1, 'h'}));
  EXPECT_EQ(packets::close(1, "h"), bytes({0, 0, 0, 10, 4, 0, 0, 0, 1, 0, 0, 0, 1, 'h'}));
  EXPECT_EQ(packets::rename(3, "a", "b"), bytes({0, 0, 0, 15, 18, 0, 0, 0, 3, 0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b'}));
  // The permission bits an upload gives its temporary file: 0600.
  packets::Attrs mode;
  // 0600 octal is 0x180, which appears as the last two bytes, after the flag word marking
  // permissions as present.
  mode.permissions = 0600;
  EXPECT_EQ(packets::fsetstat(6, "h", mode),
            bytes({0, 0, 0, 18, 10, 0, 0, 0, 6, 0, 0, 0, 1, 'h', 0, 0, 0, 4, 0, 0, 0x01, 0x80}));
  Bytes payload;
  packets::put_string(payload, "h");
  Bytes ext = bytes({0, 0, 0, 31, 200, 0, 0, 0, 5, 0, 0, 0, 17});
  append(ext, "fsync@openssh.com");
  ext.insert(ext.end(), payload.begin(), payload.end());
  // The payload is appended after the extension name as it is, without a further length prefix.
  EXPECT_EQ(packets::extended(5, "fsync@openssh.com", payload), ext);
}

TEST(Packets, AttributeBlocksRoundTrip) {
  packets::Attrs all;
  // A size needing more than 32 bits, and the largest 32-bit time, check that neither field is
  // narrowed.
  all.size = 1ull << 40;
  all.owner = packets::Attrs::Owner{1000, 100};
  all.permissions = 0100644;
  all.times = packets::Attrs::Times{1, 0xFFFFFFFF};
  all.extended = {{"a@x", "1"}, {"b@x", ""}};
  // With all five optional fields present, the flag word carries a bit for each.
  EXPECT_EQ(all.flags(), 0x8000000Fu);
  for (const packets::Attrs& a : {packets::Attrs{}, all}) {
    // Sent inside a MKDIR, read back as the server would.
    const auto packet = packets::mkdir(1, "d", a);
    // The skip is 4 + 1 + 4 + 5: the length, the type, the id, and the string "d" as a 4-byte
    // length plus one byte. This lands on the attribute block.
    packets::Cursor c(std::span<const std::uint8_t>(packet).subspan(4 + 1 + 4 + 5));
    auto back = c.attrs();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
    // An empty cursor shows that attrs() consumed exactly the block, leaving nothing unread.
    EXPECT_TRUE(c.empty());
  }
  packets::Attrs times_only;
  times_only.times = packets::Attrs::Times{5, 6};
  EXPECT_EQ(times_only.flags(), packets::Attrs::flag_times);
}

TEST(Packets, ReadsEveryAnswer) {
  {
    auto a = packets::parse_answer(Packet().u8(101).u32(4).u32(2).str("No such file").str("en").b);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 4u);
    EXPECT_EQ(std::get<packets::Status>(a->reply), (packets::Status{2, "No such file", "en"}));
  }
  {
    // Version 3 servers may end a status after its code.
    auto a = packets::parse_answer(Packet().u8(101).u32(5).u32(0).b);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::get<packets::Status>(a->reply), (packets::Status{0, "", ""}));
  }
  {
    // Strings are length-prefixed, so the handle's embedded zero byte is kept and does not end it.
    auto a = packets::parse_answer(Packet().u8(102).u32(6).str(std::string("\0\1", 2)).b);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::get<packets::Handle>(a->reply).handle, std::string("\0\1", 2));
  }
  {
    auto a = packets::parse_answer(Packet().u8(103).u32(7).str("abc").b);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::get<packets::Data>(a->reply).data, (Bytes{'a', 'b', 'c'}));
  }
  {
    auto a = packets::parse_answer(Packet()
                                    .u8(104)
                                    .u32(8)
                                    .u32(2)
                                    .str("x")
                                    .str("-rw-r--r-- x")
                                    .u32(0x5)
                                    .u64(12)
                                    .u32(0100644)
                                    .str("d")
                                    .str("drwx d")
                                    .u32(0x4)
                                    .u32(040755)
                                    .b);
    ASSERT_TRUE(a);
    const auto& entries = std::get<packets::Name>(a->reply).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "x");
    EXPECT_EQ(entries[0].attrs.size, 12u);
    EXPECT_EQ(entries[1].name, "d");
    EXPECT_EQ(*entries[1].attrs.permissions & packets::type_mask, packets::type_dir);
    // The second entry's flag word carries only permissions, so its size stays empty.
    EXPECT_FALSE(entries[1].attrs.size);
  }
  {
    auto a = packets::parse_answer(Packet().u8(105).u32(9).u32(0x8).u32(10).u32(20).b);
    ASSERT_TRUE(a);
    const auto& attrs = std::get<packets::AttrsReply>(a->reply).attrs;
    EXPECT_EQ(attrs.times, (packets::Attrs::Times{10, 20}));
    EXPECT_FALSE(attrs.size);
    EXPECT_FALSE(attrs.permissions);
  }
  {
    auto a = packets::parse_answer(Packet().u8(201).u32(10).u64(1).u64(2).b);
    ASSERT_TRUE(a);
    // An extended reply keeps everything after the id as raw data: two u64 values, 16 bytes.
    EXPECT_EQ(std::get<packets::ExtendedReply>(a->reply).data.size(), 16u);
  }
}

TEST(Packets, RefusesMalformedAnswers) {
  const Bytes bad[] = {
      {},
      Packet().u8(101).b,                                  // no id
      Packet().u8(101).u32(1).b,                           // no code
      Packet().u8(101).u32(1).u32(4).u32(10).b,            // message longer than the packet
      Packet().u8(102).u32(1).u32(3).b,                    // handle cut short
      Packet().u8(103).u32(1).u32(100).u8('x').b,          // data cut short
      Packet().u8(104).u32(1).u32(1000000).b,              // more names than bytes
      Packet().u8(104).u32(1).u32(1).str("x").str("y").b,  // no attributes
      Packet().u8(105).u32(1).u32(0x1).u32(0).b,           // size cut short
      Packet().u8(105).u32(1).u32(0x80000000).u32(0x7fffffff).b,  // extensions past the end
      Packet().u8(2).u32(3).b,                             // a version where an answer belongs
      Packet().u8(99).u32(1).b,                            // unknown type
  };
  // Each malformed packet must be refused as a whole, with no partially parsed answer.
  for (const auto& p : bad) EXPECT_FALSE(packets::parse_answer(p)) << "packet of " << p.size() << " bytes";
}

TEST(Packets, ReadsTheVersionAndItsExtensions) {
  auto v = packets::parse_version(Packet()
                                   .u8(2)
                                   .u32(3)
                                   .str("posix-rename@openssh.com")
                                   .str("1")
                                   .str("limits@openssh.com")
                                   .str("1")
                                   .b);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 3u);
  ASSERT_EQ(v->extensions.size(), 2u);
  EXPECT_EQ(v->extensions[1].name, "limits@openssh.com");
  // An extension name with no value after it is refused, as is a non-version type or a missing
  // version number.
  EXPECT_FALSE(packets::parse_version(Packet().u8(2).u32(3).str("dangling").b));
  EXPECT_FALSE(packets::parse_version(Packet().u8(101).u32(3).b));
  EXPECT_FALSE(packets::parse_version(Packet().u8(2).b));
}

}  // namespace
