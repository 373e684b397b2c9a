/*
 * Decides whether a server's host key, given in SSH wire form, is listed for a host in known_hosts
 * text. `lookup` walks the text line by line and matches the first field against the host, either
 * as plain text or as a salted hash. For matching lines it base64-decodes the key field, compares
 * the type name read by `key_type`, and then compares the whole key. `lookup_file` reads the file
 * and hands its text to `lookup`; `host_text` builds the host name in the form the file uses.
 */
#include "korvel_core/remote/sftp/known_hosts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <vector>

#include "korvel_core/fd.hpp"
#include "korvel_core/utf8.hpp"

namespace korvel_core::remote::sftp::known_hosts {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Maps one character of the standard alphabet to its six-bit value; '=' and every other character
// give -1, so padding is handled by the caller.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with "=" padding; carriage returns and line feeds are
// skipped.
std::optional<Bytes> base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  // After line breaks are dropped, only whole groups of four are accepted, so a 5-character input
  // is rejected rather than partly decoded.
  if (clean.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      int v;
      if (c == '=') {
        // Only the last one or two characters of the last group may pad.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        v = 0;
      } else {
        // Once padding has started, any later data character fails the decode, so "ab=c" is
        // rejected.
        if (pad) return std::nullopt;
        v = base64_value(c);
        if (v < 0) return std::nullopt;
      }
      // Four six-bit values fill the low 24 bits; the three bytes are then taken from the top
      // down.
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    // One '=' yields two bytes from the group and two '=' yield one, so "QQ==" gives a single
    // byte.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

// The type name at the start of a key in wire form.
std::optional<std::string_view> key_type(std::span<const std::uint8_t> key) {
  // Reads a big-endian length prefix and returns that many following bytes as the name. The view
  // points into `key`'s buffer, so it is valid only while that buffer lives.
  if (key.size() < 4) return std::nullopt;
  const std::size_t n = (std::size_t(key[0]) << 24) | (std::size_t(key[1]) << 16) | (std::size_t(key[2]) << 8) |
                        std::size_t(key[3]);
  // The subtraction cannot wrap, since size is at least 4 here; a zero length counts as no type.
  if (n == 0 || n > key.size() - 4) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(key.data() + 4), n);
}

// A hashed pattern is "|1|salt|hash", and it matches when the HMAC-SHA1 of the host, keyed by the
// decoded salt, equals the decoded hash. Any malformed part simply fails to match.
bool hashed_match(std::string_view pattern, std::string_view host) {
  constexpr std::string_view magic = "|1|";
  if (pattern.substr(0, magic.size()) != magic) return false;
  pattern.remove_prefix(magic.size());
  const auto bar = pattern.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base64_decode(pattern.substr(0, bar));
  auto hash = base64_decode(pattern.substr(bar + 1));
  if (!salt || !hash) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac, &mac_len))
    return false;
  // Lengths are compared first, so `std::equal` never reads past `mac_len` bytes of `mac`.
  return mac_len == hash->size() && std::equal(hash->begin(), hash->end(), mac);
}

// Splits the field on commas and compares each entry to the host exactly and case-sensitively, or
// as a hashed pattern; the last entry runs to the end of the field.
bool patterns_match(std::string_view patterns, std::string_view host) {
  for (;;) {
    const auto comma = patterns.find(',');
    const auto pattern = patterns.substr(0, comma);
    if (pattern == host || hashed_match(pattern, host)) return true;
    if (comma == std::string_view::npos) return false;
    patterns.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string host_text(std::string_view bare_host, std::uint16_t port) {
  // A host on port 2222 is written "[host]:2222"; port 22 uses the bare name.
  if (port == 22) return std::string(bare_host);
  return fmt::format("[{}]:{}", bare_host, port);
}

Answer lookup(std::string_view file, std::string_view host, std::span<const std::uint8_t> key) {
  const auto server_type = key_type(key);
  bool listed = false;
  bool changed = false;
  bool failed = false;
  while (!file.empty()) {
    const auto end = file.find('\n');
    const auto line = file.substr(0, end);
    // A final line with no newline is still examined.
    file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
    // Any line with invalid UTF-8 fails the whole lookup at once, even if it is a comment.
    if (!utf8::valid(line)) return Answer::Failed;
    if (line.empty() || line.front() == '#') continue;
    // Fields are split on single spaces only, and the key is the third field, cut at the next
    // space.
    const auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    if (!patterns_match(line.substr(0, first), host)) continue;
    auto encoded = line.substr(second + 1);
    encoded = encoded.substr(0, encoded.find(' '));
    const auto listed_key = base64_decode(encoded);
    const auto listed_type = listed_key ? key_type(*listed_key) : std::nullopt;
    // A matching line with an undecodable key only marks the scan as failed; later lines are still
    // read.
    if (!listed_type) {
      failed = true;
      continue;
    }
    // Lines whose key type differs from the server's are ignored, and a server key without a
    // readable type is never listed or changed.
    if (!server_type || *listed_type != *server_type) continue;
    if (std::equal(listed_key->begin(), listed_key->end(), key.begin(), key.end())) {
      listed = true;
    } else {
      changed = true;
    }
  }
  // Another key listed for the host is a warning of its own whatever else
  // the file holds: the line that lists it may be the one that is right.
  if (changed) return Answer::Changed;
  // Precedence is Changed, then Failed, then Listed. For example, one exact match plus one broken
  // line for the host gives Failed.
  if (failed) return Answer::Failed;
  return listed ? Answer::Listed : Answer::NotListed;
}

Answer lookup_file(const std::filesystem::path& path, std::string_view host, std::span<const std::uint8_t> key) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file that cannot be opened, for any reason, counts as listing nothing, whereas a read that
  // fails counts as Failed.
  if (!fd) return Answer::NotListed;
  auto text = read_all(fd.get());
  if (!text) return Answer::Failed;
  return lookup(*text, host, key);
}

}  // namespace korvel_core::remote::sftp::known_hosts
