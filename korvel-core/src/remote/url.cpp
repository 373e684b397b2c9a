/*
 * Parses absolute URLs with no base, following the URL standard as browsers do. The input is
 * trimmed, the scheme read, the fragment and query split off, and the rest parsed as an authority
 * with a hierarchical path, as a file address, or as an opaque path. Hosts become lower-case ASCII
 * domains with other labels in xn-- form, dotted IPv4, or bracketed compressed IPv6. A port equal
 * to the scheme's default is dropped. Url::str writes the parts back, and push_segment appends one
 * encoded segment.
 */
#include "korvel_core/remote/url.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <vector>

#include "korvel_core/utf8.hpp"

namespace korvel_core::remote::url {
namespace {

constexpr std::string_view empty_host = "empty host";
constexpr std::string_view bad_idna = "invalid international domain name";
constexpr std::string_view bad_port = "invalid port number";
constexpr std::string_view bad_ipv4 = "invalid IPv4 address";
constexpr std::string_view bad_ipv6 = "invalid IPv6 address";
constexpr std::string_view bad_domain_char = "invalid domain character";
constexpr std::string_view no_base = "relative URL without a base";
constexpr std::string_view too_long = "URLs more than 4 GB are not supported";

Unexpected<error::UrlError> fail(std::string_view text) {
  return unexpected(error::UrlError{std::string(text)});
}

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a hex digit: OR-ing with 0x20 lowers a letter, so 'F' and 'f' both give 15.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : static_cast<char>(c);
}

// The percent-encode sets of the URL standard.
bool c0_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool fragment_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// The widest set: everything path_set encodes, plus the delimiters that would end or split a user
// name or password.
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

// Writes each byte the predicate picks as % and two upper-case hex digits, so a space under
// path_set becomes %20; other bytes are copied, so an existing % escape survives.
template <typename Set>
std::string encode(std::string_view in, Set in_set) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Each % followed by two hex digits becomes one byte; a % without them is kept as it is, so "%zz"
// passes through.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Ports that are never written out for their scheme; file and other schemes have none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Characters no host may contain; domains of special schemes also refuse controls, % and DEL
// through forbidden_domain.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

// ---- UTF-8 and IDNA -------------------------------------------------------

// Code points of a UTF-8 text; nullopt when it is not valid UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view in) {
  std::vector<char32_t> out;
  while (!in.empty()) {
    auto d = utf8::decode_first(in);
    if (!d) return std::nullopt;
    out.push_back(d->code_point);
    in.remove_prefix(d->length);
  }
  return out;
}

// Digit values 0 to 25 are written a to z, and 26 to 35 are written 0 to 9.
char punycode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// The first delta of a label is scaled down by 700 and later ones by 2; the delta is then divided
// by 35 until it is small enough, and the new bias comes from the steps taken.
std::uint32_t punycode_adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / 700 : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((36 - 1) * 26) / 2) {
    delta /= 36 - 1;
    k += 36;
  }
  return k + (36 - 1 + 1) * delta / (delta + 38);
}

// RFC 3492 encoding of one label; nullopt on arithmetic overflow.
std::optional<std::string> punycode(const std::vector<char32_t>& label) {
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  // The ASCII code points are copied first, followed by '-' if there were any; the rest encodes
  // the other code points in increasing order as deltas.
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out += '-';
  std::uint32_t n = 128, delta = 0, bias = 72, handled = basic;
  const auto total = static_cast<std::uint32_t>(label.size());
  while (handled < total) {
    std::uint32_t m = UINT32_MAX;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    // delta grows by the skipped range of code points times the count handled so far; any step
    // that would pass 32 bits makes the whole label fail.
    if (static_cast<std::uint64_t>(m - n) * (handled + 1) + delta > UINT32_MAX) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      // Writes q as a variable-length number in base 36 whose per-digit threshold t follows bias;
      // the last digit is the first one below its threshold.
      for (std::uint32_t k = 36;; k += 36) {
        const std::uint32_t t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
        if (q < t) break;
        out += punycode_digit(t + (q - t) % (36 - t));
        q = (q - t) / (36 - t);
      }
      out += punycode_digit(q);
      bias = punycode_adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// '.', plus the three other code points that are taken as label separators.
bool label_dot(char32_t c) { return c == '.' || c == 0x3002 || c == 0xff0e || c == 0xff61; }

// ASCII is lower-cased; a label with other characters becomes its "xn--" form.
Expected<std::string, error::UrlError> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  // An all-ASCII domain is only lower-cased, so "Example.COM" becomes "example.com".
  if (ascii) {
    std::string out(domain);
    for (auto& c : out) c = lower(c);
    return out;
  }
  // Otherwise each label is handled on its own: "bücher.example" becomes "xn--bcher-kva.example",
  // and ASCII labels are only lower-cased.
  auto points = decode_utf8(domain);
  if (!points) return fail(bad_idna);
  std::string out;
  std::vector<char32_t> label;
  // Ends the current label; returns false when the label holds a rejected code point or cannot be
  // encoded.
  auto flush = [&]() -> bool {
    bool plain = true;
    for (auto& c : label) {
      if (c < 0x80) {
        c = static_cast<char32_t>(lower(static_cast<unsigned char>(c)));
      } else {
        plain = false;
        // Controls, the replacement character and non-characters are never part of a name.
        if (c < 0xa0 || c == 0xfffd || (c & 0xfffe) == 0xfffe) return false;
      }
    }
    if (plain) {
      for (char32_t c : label) out += static_cast<char>(c);
    } else {
      auto encoded = punycode(label);
      if (!encoded) return false;
      out += "xn--" + *encoded;
    }
    label.clear();
    return true;
  };
  for (char32_t c : *points) {
    if (label_dot(c)) {
      if (!flush()) return fail(bad_idna);
      out += '.';
    } else {
      label.push_back(c);
    }
  }
  if (!flush()) return fail(bad_idna);
  return out;
}

// ---- IP addresses ---------------------------------------------------------

std::vector<std::string_view> split_dots(std::string_view in) {
  // Every dot splits, so "1.2." gives "1", "2" and an empty last part, and an empty input gives
  // one empty part; callers rely on there always being a last part.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '.') {
      parts.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// One part of an IPv4 address, in decimal, octal ("0...") or hex ("0x...");
// values past 2^32 are saturated, since they fail anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  // A lone "0" is decimal, "010" is octal 8, "0x7f" is 127, and "0x" alone is 0; "09" fails
  // because 9 is not an octal digit.
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (unsigned char c : in) {
    unsigned d;
    if (radix == 16 && is_hex(c)) {
      d = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      d = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    // Stopping just past 2^32 keeps the value above every limit that ipv4 checks, without
    // overflow.
    if (value > (1ull << 32)) value = (1ull << 32) + 1;
  }
  return value;
}

// Decides whether a host must be read as IPv4: its last label, ignoring one trailing dot, is all
// decimal digits or a 0x hex number. "a.b.1" therefore has to be an address and fails as one,
// while "1.example" stays a domain.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (unsigned char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (unsigned char c : last.substr(2)) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  return false;
}

Expected<std::string, error::UrlError> ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(bad_ipv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail(bad_ipv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(bad_ipv4);
  }
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return fail(bad_ipv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xff, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

// Reads the text inside the brackets into eight 16-bit pieces. A "::" stores in compress the index
// where the zeros go and skips one index; the pieces read after it are moved to the end
// afterwards.
Expected<std::string, error::UrlError> ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(bad_ipv6);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail(bad_ipv6);
    if (at(p) == ':') {
      if (compress != -1) return fail(bad_ipv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(bad_ipv6);
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return fail(bad_ipv6);
      int seen = 0;
      while (at(p) != -1) {
        int part = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return fail(bad_ipv6);
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return fail(bad_ipv6);
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (part == -1) {
            part = number;
          } else if (part == 0) {
            return fail(bad_ipv6);
          } else {
            part = part * 10 + number;
          }
          if (part > 255) return fail(bad_ipv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail(bad_ipv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail(bad_ipv6);
    } else if (at(p) != -1) {
      return fail(bad_ipv6);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces read after "::" to the end: in "1::2" the 2 at index 2 swaps with index 7,
  // giving 1,0,0,0,0,0,0,2. Without "::", all eight pieces must have been read.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(bad_ipv6);
  }
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  // The run is written "::" at the start and ":" elsewhere, since the piece before it already ends
  // in ':'. So 1,0,…,0,2 gives "[1::2]", and all zeros give "[::]".
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i < 7) out += ':';
  }
  return out + "]";
}

// ---- hosts, ports, paths --------------------------------------------------

Expected<std::string, error::UrlError> parse_host(std::string_view in, bool special) {
  // A bracketed host is always IPv6. A host of a non-special scheme is opaque: it is only checked
  // and percent-encoded, never lower-cased. A special host is percent-decoded, mapped to ASCII,
  // checked again and, if it ends in a number, parsed as IPv4.
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return fail(bad_ipv6);
    return ipv6(in.substr(1, in.size() - 2));
  }
  if (!special) {
    for (unsigned char c : in) {
      if (forbidden_host(c)) return fail(bad_domain_char);
    }
    return encode(in, c0_set);
  }
  auto ascii = domain_to_ascii(percent_decode(in));
  if (!ascii) return ascii;
  if (ascii->empty()) return fail(empty_host);
  for (unsigned char c : *ascii) {
    if (forbidden_domain(c)) return fail(bad_domain_char);
  }
  if (ends_in_number(*ascii)) return ipv4(*ascii);
  return ascii;
}

Expected<std::optional<std::uint16_t>, error::UrlError> parse_port(std::string_view in,
                                                                   std::string_view scheme) {
  if (in.empty()) return std::optional<std::uint16_t>();
  std::uint32_t value = 0;
  for (unsigned char c : in) {
    if (!is_digit(c)) return fail(bad_port);
    value = value * 10 + (c - '0');
    if (value > 65535) return fail(bad_port);
  }
  const auto port = static_cast<std::uint16_t>(value);
  if (default_port(scheme) == port) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(port);
}

bool is_sep(char c, bool special) { return c == '/' || (special && c == '\\'); }

// "C:" or "C|": kept by file addresses as the first path segment, written "C:".
bool drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Dot segments may be written with %2e in either case: ".%2E" counts as "..".
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  std::string l;
  for (char c : s) l += lower(static_cast<unsigned char>(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path that starts with a separator, or is empty. A file
// address keeps a leading drive letter, which ".." never removes.
std::string parse_path(std::string_view in, bool special, bool file = false) {
  std::vector<std::string> segments;
  if (!in.empty()) {
    // Drops the leading separator, then cuts at each separator; a backslash counts as one only for
    // special schemes.
    in.remove_prefix(1);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= in.size(); ++i) {
      if (i < in.size() && !is_sep(in[i], special)) continue;
      const auto buffer = in.substr(start, i - start);
      const bool last = i == in.size();
      // "/a/b/../c" gives "/a/c". A ".." or "." at the end leaves an empty last segment, so
      // "/a/.." gives "/" and "/a/." gives "/a/".
      if (double_dot(buffer)) {
        // In a file address ".." never removes a lone drive letter: "/C:/.." stays "/C:/".
        const bool drive_only = file && segments.size() == 1 && segments[0].size() == 2 &&
                                drive_letter(segments[0]) && segments[0][1] == ':';
        if (!segments.empty() && !drive_only) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (last) segments.emplace_back();
      } else if (file && segments.empty() && drive_letter(buffer)) {
        // A leading drive segment is written with a colon, so "C|" becomes "C:".
        segments.push_back({buffer[0], ':'});
      } else {
        segments.push_back(encode(buffer, path_set));
      }
      start = i + 1;
    }
  } else if (special) {
    // An empty special path becomes "/"; an empty non-special path stays empty.
    segments.emplace_back();
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

// Appends one literal segment. '/', '%' and, for special schemes, '\\' are encoded too, so "a/b"
// is written "a%2Fb" and stays one segment when parsed again. An opaque path takes no segments.
void Url::push_segment(std::string_view segment) {
  // A "." or ".." segment would be resolved away by the next parse.
  if (opaque_path || segment == "." || segment == "..") return;
  const bool sp = special();
  // A path of just "/" gets no second slash: "/" followed by "x" gives "/x".
  if (path != "/") path += '/';
  path += encode(segment,
                 [sp](unsigned char c) { return path_set(c) || c == '/' || c == '%' || (sp && c == '\\'); });
}

std::string Url::str() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Expected<Url, error::UrlError> parse(std::string_view raw) {
  if (raw.size() > UINT32_MAX) return fail(too_long);
  // Leading and trailing controls and spaces are cut, and every tab, CR and LF inside is removed.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  input.reserve(e - b);
  for (char c : raw.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  std::size_t i = 0;
  // A scheme is a letter followed by letters, digits, '+', '-' or '.', and ends with ':'. "1http:"
  // and "host/path" have none, so they fail as relative.
  if (input.empty() || !is_alpha(input[0])) return fail(no_base);
  while (i < input.size() &&
         (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
    ++i;
  if (i == input.size() || input[i] != ':') return fail(no_base);

  Url url;
  for (std::size_t k = 0; k < i; ++k) url.scheme += lower(input[k]);
  std::string_view rest = std::string_view(input).substr(i + 1);
  const bool special = url.special();

  // Query and fragment end every form of the rest.
  std::string_view before_fragment = rest;
  // The first '#' starts the fragment and the first '?' before it starts the query, so "a?b#c?d"
  // has query "b" and fragment "c?d".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), fragment_set);
    before_fragment = rest.substr(0, hash);
  }
  std::string_view main = before_fragment;
  if (auto q = before_fragment.find('?'); q != std::string_view::npos) {
    url.query = special ? encode(before_fragment.substr(q + 1), special_query_set)
                        : encode(before_fragment.substr(q + 1), query_set);
    main = before_fragment.substr(0, q);
  }

  bool has_authority = false;
  if (special) {
    if (url.scheme == "file") {
      has_authority = main.size() >= 2 && is_sep(main[0], true) && is_sep(main[1], true);
      if (has_authority) main.remove_prefix(2);
    } else {
      // Browsers take "http:host", "http:/host" and "http:\\\host" alike.
      while (!main.empty() && is_sep(main.front(), true)) main.remove_prefix(1);
      has_authority = true;
    }
  } else if (main.substr(0, 2) == "//") {
    main.remove_prefix(2);
    has_authority = true;
  }

  const bool file = url.scheme == "file";
  if (has_authority && file) {
    // A file address has neither user nor port: the authority is the host,
    // unless it is a drive letter, which belongs to the path.
    std::size_t end = 0;
    while (end < main.size() && !is_sep(main[end], true)) ++end;
    const auto host_text = main.substr(0, end);
    if (drive_letter(host_text)) {
      url.host = "";
      url.path = parse_path("/" + std::string(main), true, true);
      return url;
    }
    if (host_text.empty()) {
      url.host = "";
    } else {
      auto host = parse_host(host_text, true);
      if (!host) return unexpected(std::move(host).error());
      url.host = *host == "localhost" ? "" : std::move(host).value();
    }
    url.path = parse_path(main.substr(end), true, true);
  } else if (has_authority) {
    std::size_t end = 0;
    while (end < main.size() && !is_sep(main[end], special)) ++end;
    std::string_view authority = main.substr(0, end);
    main.remove_prefix(end);
    // The last '@' ends the user part, so "a@b@h" has user "a%40b" and host "h"; the first ':' in
    // the user part divides user from password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      if (authority.empty()) return fail(empty_host);
      const auto colon = userinfo.find(':');
      url.username = encode(userinfo.substr(0, colon), userinfo_set);
      if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), userinfo_set);
    }
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    // The port starts at the first ':' outside brackets, so the colons of "[::1]:22" belong to the
    // host.
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      if (authority[k] == ']') in_brackets = false;
      if (authority[k] == ':' && !in_brackets) {
        colon = k;
        break;
      }
    }
    const auto host_text = authority.substr(0, colon);
    // As browsers do: the host is read first, so its fault is the one
    // reported when the port is bad as well.
    if (host_text.empty()) {
      if (special || colon != std::string_view::npos) return fail(empty_host);
      url.host = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return unexpected(std::move(host).error());
      url.host = std::move(host).value();
    }
    if (colon != std::string_view::npos) {
      auto port = parse_port(authority.substr(colon + 1), url.scheme);
      if (!port) return unexpected(std::move(port).error());
      url.port = *port;
    }
    url.path = parse_path(main, special);
  } else if (file) {
    // A file address without an authority: "file:p" and "file:/p" both get an empty host and the
    // path "/p".
    url.host = "";
    url.path = main.empty() || is_sep(main[0], true) ? parse_path(main, true, true)
                                                     : parse_path("/" + std::string(main), true, true);
  } else if (!main.empty() && main[0] == '/') {
    url.path = parse_path(main, false);
  } else {
    // Anything else keeps its text as an opaque path, with only controls and non-ASCII bytes
    // encoded: "mailto:a b@c" keeps its space.
    url.opaque_path = true;
    url.path = encode(main, c0_set);
  }
  return url;
}

}  // namespace korvel_core::remote::url
