// The queue of folder deletions and its file: reading it back at start,
// queuing, and handing it to the engine once deletes have gone quiet.

#include "korvel_linux/adapter/deletes.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "korvel_core/log.hpp"
#include "korvel_core/write_atomic.hpp"
#include "korvel_linux/adapter/utils.hpp"

namespace korvel_linux::adapter::deletes {
namespace {

constexpr std::string_view log_target = "korvel_linux::adapter";

namespace fs = std::filesystem;
using json = nlohmann::json;

// The queue as its file holds it, or why the text is no queue.
Expected<std::set<RelPath>, std::string> parse(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return korvel_core::unexpected(std::string(e.what()));
  }
  if (!doc.is_array()) return korvel_core::unexpected(std::string("expected an array of folder paths"));
  std::set<RelPath> dirs;
  for (const json& item : doc) {
    if (!item.is_string()) return korvel_core::unexpected(std::string("expected an array of folder paths"));
    const auto& text_item = item.get_ref<const std::string&>();
    RelPath dir(text_item);
    // Only paths written as the queue writes them: never the root, and no
    // piece that normalising would drop or change.
    if (dir.is_root() || dir.str() != text_item) {
      return korvel_core::unexpected(std::string("invalid pending directory deletion"));
    }
    dirs.insert(std::move(dir));
  }
  return dirs;
}

Expected<std::string, IoError> serialise(const std::set<RelPath>& dirs) {
  json doc = json::array();
  for (const RelPath& dir : dirs) doc.push_back(dir.str());
  try {
    return doc.dump();
  } catch (const json::exception& e) {
    // A path that is not UTF-8 cannot be written as JSON text.
    return korvel_core::unexpected(IoError::with_text(EINVAL, e.what()));
  }
}

Expected<void, IoError> write(const fs::path& path, const std::set<RelPath>& dirs) {
  auto text = serialise(dirs);
  if (!text) return korvel_core::unexpected(std::move(text).error());
  auto written = korvel_core::write_atomic(path, *text);
  if (!written) return korvel_core::unexpected(IoError::os(written.error().value()));
  return {};
}

// Renames the bad file out of the way, keeping it for a look by hand.
Expected<fs::path, IoError> move_aside(const fs::path& path) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  fs::path aside = fmt::format("{}.unreadable-{}", path.native(), secs < 0 ? 0 : secs);
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return korvel_core::unexpected(IoError::os(ec.value()));
  return aside;
}

}  // namespace

Expected<Deletes, IoError> Deletes::open(fs::path path, std::shared_ptr<const Clock> clock) {
  auto text = utils::read_whole(path);
  if (!text) {
    if (text.error().kind() == IoError::Kind::NotFound) return Deletes(std::move(path), std::move(clock), {});
    return korvel_core::unexpected(std::move(text).error());
  }
  auto dirs = parse(*text);
  if (!dirs) {
    auto aside = move_aside(path);
    if (!aside) return korvel_core::unexpected(std::move(aside).error());
    KLOG_WARN("{} is unreadable ({}); moved it to {} and starting with no queued folder deletions",
              path.string(), dirs.error(), aside->string());
    return Deletes(std::move(path), std::move(clock), {});
  }
  return Deletes(std::move(path), std::move(clock), std::move(*dirs));
}

Expected<void, IoError> Deletes::push(const RelPath& dir) {
  if (dir.is_root()) return korvel_core::unexpected(IoError::os(EBUSY));
  if (retired_) return korvel_core::unexpected(IoError::os(EROFS));
  std::set<RelPath> next = dirs_;
  bool covered = next.contains(dir);
  for (RelPath up = dir.parent_or_root(); !covered && !up.is_root(); up = up.parent_or_root()) {
    covered = next.contains(up);
  }
  if (!covered) {
    std::erase_if(next, [&](const RelPath& queued) { return queued.is_descendant_of(dir); });
    next.insert(dir);
  }
  // Written even when nothing changed, so the file always matches memory.
  auto written = write(path_, next);
  if (!written) return written;
  dirs_ = std::move(next);
  return {};
}

void Deletes::touch() { last_ = clock_->now(); }

bool Deletes::quiet() const { return clock_->now() - last_ >= quiet_period; }

Expected<void, IoError> Deletes::flush(const Journal& journal) {
  if (retired_ || dirs_.empty()) return {};
  for (const RelPath& dir : dirs_) journal(dir);
  auto written = write(path_, {});
  if (!written) return written;
  dirs_.clear();
  return {};
}

Expected<void, IoError> Deletes::wake(const Journal& journal) {
  if (!quiet()) return {};
  return flush(journal);
}

void Deletes::retire() {
  retired_ = true;
  dirs_.clear();
}

}  // namespace korvel_linux::adapter::deletes
