#include "korvel_core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <sstream>

#include "korvel_core/fd.hpp"
#include "korvel_core/log.hpp"
#include "korvel_core/write_atomic.hpp"

namespace korvel_core::config {

namespace {

constexpr std::string_view log_target = "korvel_core::config";

std::filesystem::path file_in(const std::filesystem::path& dir) { return dir / "korvel.toml"; }

struct Text {
  enum class Status { Missing, Failed, Read };
  Status status;
  std::string bytes;
};

// A missing file is told apart from every other failure: only the former
// may be treated as an empty document by a rewrite.
Text read_text(const std::filesystem::path& file) {
  // O_NONBLOCK keeps a FIFO under the file's name from hanging the open.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {errno == ENOENT ? Text::Status::Missing : Text::Status::Failed, {}};
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {Text::Status::Failed, {}};
  auto bytes = read_all(fd.get());
  if (!bytes) return {Text::Status::Failed, {}};
  return {Text::Status::Read, std::move(*bytes)};
}

// The TOML reader recurses once per component of a dotted key or table
// header, both while parsing and while freeing the document, so a file with a
// key some ten thousand components deep overflows the stack. Its value and
// array nesting is capped by the reader itself. This bounds the key depth from
// the text: every '.' outside strings and comments counts, but for the one
// dot of a number or time (a dot between two digits alone in its word); such
// a word joins a key chain only through a counted dot, so the deepest key is
// at most twice the count. No hand-made configuration comes near the limit.
bool keys_too_deep(std::string_view text) {
  constexpr std::size_t limit = 1024;
  auto is_word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '+' || c == ':' ||
           c == '.';
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto skip_string = [&](std::size_t i, std::string_view close, bool escapes, bool one_line) {
    while (i < text.size()) {
      if (escapes && text[i] == '\\') {
        i += 2;
      } else if (text.compare(i, close.size(), close) == 0) {
        return i + close.size();
      } else if (one_line && text[i] == '\n') {
        return i;
      } else {
        ++i;
      }
    }
    return i;
  };

  std::size_t dots = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#') {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (c == '"') {
      i = text.compare(i, 3, "\"\"\"") == 0 ? skip_string(i + 3, "\"\"\"", true, false)
                                            : skip_string(i + 1, "\"", true, true);
    } else if (c == '\'') {
      i = text.compare(i, 3, "'''") == 0 ? skip_string(i + 3, "'''", false, false)
                                         : skip_string(i + 1, "'", false, true);
    } else if (is_word(c)) {
      std::size_t end = i;
      std::size_t in_word = 0;
      while (end < text.size() && is_word(text[end])) in_word += text[end++] == '.';
      const std::string_view word = text.substr(i, end - i);
      if (in_word == 1) {
        const std::size_t dot = word.find('.');
        if (dot > 0 && dot + 1 < word.size() && is_digit(word[dot - 1]) && is_digit(word[dot + 1]))
          in_word = 0;
      }
      dots += in_word;
      if (dots > limit) return true;
      i = end;
    } else {
      ++i;
    }
  }
  return false;
}

std::optional<toml::table> parse_text(std::string_view text) {
  if (keys_too_deep(text)) return std::nullopt;
  try {
    // The parser also rejects invalid UTF-8.
    return toml::parse(text, std::string_view("korvel.toml"));
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// A key present with the wrong type fails the whole mapping; an absent key
// keeps the default.
template <typename T, typename Out>
bool take(const toml::table& table, std::string_view key, Out& out) {
  const toml::node* node = table.get(key);
  if (!node) return true;
  const auto* value = node->as<T>();
  if (!value) return false;
  out = value->get();
  return true;
}

// Where the TOML writer puts an entry when it lays out a table: plain values
// (inline tables and arrays included) first, then [table] and [[array]]
// sections. Entries of the first kind must precede the [session] header, or
// they would be read back as keys of that table.
bool written_as_section(const toml::node& node) {
  if (const auto* table = node.as_table()) return !table->is_inline();
  if (const auto* array = node.as_array()) {
    return array->is_array_of_tables() && !array->get(0)->as_table()->is_inline();
  }
  return false;
}

std::string toml_string(const std::string& text) {
  std::ostringstream out;
  out << toml::toml_formatter{toml::value<std::string>(text)};
  return out.str();
}

// Plain top-level values, then the session table with its keys in a fixed
// order, then the other sections by key, each as it was read. The text is parsed back before it is used: a
// value the writer cannot reproduce (invalid UTF-8 in a session text, for one) must never reach the disk in a
// form that reads back differently or not at all.
std::optional<std::string> serialise(const ConfigFile& doc) {
  toml::table values;
  for (const auto& [key, node] : doc.rest) {
    if (!written_as_section(node)) values.insert(key, node);
  }

  std::ostringstream out;
  if (!values.empty()) out << toml::toml_formatter{values} << "\n\n";
  if (doc.session) {
    out << "[session]\n"
        << "url = " << toml_string(doc.session->url) << "\n"
        << "token = " << toml_string(doc.session->token) << "\n"
        << "insecure = " << (doc.session->insecure ? "true" : "false") << "\n\n";
  }
  // One at a time, so [[array]] sections keep their place in key order
  // instead of trailing every [table].
  for (const auto& [key, node] : doc.rest) {
    if (!written_as_section(node)) continue;
    toml::table one;
    one.insert(key, node);
    out << toml::toml_formatter{one} << "\n\n";
  }
  std::string text = out.str();
  text.erase(text.find_last_not_of('\n') + 1);
  text.push_back('\n');

  auto parsed = parse_text(text);
  if (!parsed) return std::nullopt;
  auto back = ConfigFile::from_toml(*parsed);
  if (!back || back->session != doc.session || back->rest != doc.rest) return std::nullopt;
  return text;
}

// The two hand-edited settings are read through their own narrow views, so a
// malformed `session` table does not hide them (and a malformed `sync` table
// does not hide the session).
struct LedgerWalView {
  std::optional<bool> ledger_wal;

  static std::optional<LedgerWalView> from_toml(const toml::table& doc) {
    LedgerWalView view;
    const toml::node* sync = doc.get("sync");
    if (!sync) return view;
    if (!sync->is_table()) return std::nullopt;
    std::optional<bool> flag;
    if (!take<bool>(*sync->as_table(), "ledger_wal", flag)) return std::nullopt;
    view.ledger_wal = flag;
    return view;
  }
};

struct IgnoreView {
  std::optional<std::set<std::string, std::less<>>> names;

  static std::optional<IgnoreView> from_toml(const toml::table& doc) {
    IgnoreView view;
    const toml::node* sync = doc.get("sync");
    if (!sync) return view;
    if (!sync->is_table()) return std::nullopt;
    const toml::node* list = sync->as_table()->get("ignore");
    if (!list) return view;
    const toml::array* array = list->as_array();
    if (!array) return std::nullopt;
    std::set<std::string, std::less<>> names;
    for (const toml::node& item : *array) {
      const auto* name = item.as_string();
      if (!name) return std::nullopt;
      names.insert(name->get());
    }
    view.names = std::move(names);
    return view;
  }
};

}  // namespace

std::optional<ConfigFile> ConfigFile::from_toml(const toml::table& doc) {
  ConfigFile file;
  for (const auto& [key, node] : doc) {
    if (key.str() != "session") {
      file.rest.insert(key, node);
      continue;
    }
    const toml::table* table = node.as_table();
    if (!table) return std::nullopt;
    Session session;
    if (!take<std::string>(*table, "url", session.url) ||
        !take<std::string>(*table, "token", session.token) ||
        !take<bool>(*table, "insecure", session.insecure)) {
      return std::nullopt;
    }
    file.session = std::move(session);
  }
  return file;
}

Ignore Ignore::defaults() { return Ignore{{"node_modules", ".DS_Store", "Thumbs.db", "desktop.ini"}}; }

bool Ignore::matches(const path::RelPath& path) const {
  if (names.empty()) return false;
  std::string_view rest = path.str();
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (names.contains(piece)) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

std::optional<toml::table> detail::parse_file(const std::filesystem::path& file) {
  Text text = read_text(file);
  if (text.status != Text::Status::Read) return std::nullopt;
  return parse_text(text.bytes);
}

Session load(const std::filesystem::path& dir) {
  auto doc = read<ConfigFile>(file_in(dir));
  if (!doc || !doc->session) return {};
  return *doc->session;
}

void update(const std::filesystem::path& dir, const std::optional<Session>& next) {
  const std::filesystem::path file = file_in(dir);
  ConfigFile doc;
  Text text = read_text(file);
  if (text.status != Text::Status::Missing) {
    std::optional<ConfigFile> current;
    if (text.status == Text::Status::Read) {
      if (auto parsed = parse_text(text.bytes)) current = ConfigFile::from_toml(*parsed);
    }
    if (!current) {
      // Rewriting from an empty document would throw away whatever the user
      // wrote by hand; the file is theirs to fix.
      KLOG_WARN("cannot read {}, leaving it unchanged", file.string());
      return;
    }
    doc = std::move(*current);
  }

  if (doc.session == next) return;
  doc.session = next;

  std::error_code ec;
  if (!doc.session && doc.rest.empty()) {
    // Through a symbolic link the file it names goes, not the link: removing
    // only the link would leave the token behind in the linked file.
    if (auto target = link_target(file)) std::filesystem::remove(*target, ec);
    return;
  }
  auto out = serialise(doc);
  if (!out) return;
  std::filesystem::create_directories(dir, ec);
  (void)write_atomic(file, *out);
}

void remember(const std::filesystem::path& dir, std::string_view url, std::string_view token) {
  if (url.empty() || token.empty()) return;
  const bool insecure = load(dir).insecure;
  update(dir, Session{std::string(url), std::string(token), insecure});
}

void forget(const std::filesystem::path& dir) {
  auto doc = read<ConfigFile>(file_in(dir));
  if (doc && doc->session) {
    update(dir, Session{doc->session->url, "", doc->session->insecure});
  } else {
    update(dir, std::nullopt);
  }
}

bool ledger_wal(const std::filesystem::path& dir) {
  auto view = read<LedgerWalView>(file_in(dir));
  if (!view || !view->ledger_wal) return true;
  return *view->ledger_wal;
}

Ignore ignore(const std::filesystem::path& dir) {
  auto view = read<IgnoreView>(file_in(dir));
  if (!view || !view->names) return Ignore::defaults();
  return Ignore{std::move(*view->names)};
}

}  // namespace korvel_core::config
