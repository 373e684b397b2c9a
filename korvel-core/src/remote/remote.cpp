#include "korvel_core/remote/remote.hpp"

#include "korvel_core/config.hpp"

namespace korvel_core::remote {
namespace {
using error::Error;
}

RemoteBuilder Remote::builder(const std::filesystem::path& data_dir) {
  auto session = config::load(data_dir);
  return RemoteBuilder(std::move(session.url), std::move(session.token), session.insecure);
}

RemoteBuilder RemoteBuilder::url(std::string url) && {
  if (url != url_) {
    token_.clear();
    insecure_ = false;
  }
  url_ = std::move(url);
  return std::move(*this);
}

RemoteBuilder RemoteBuilder::token(std::string token) && {
  token_ = std::move(token);
  return std::move(*this);
}

Expected<Remote, Error> RemoteBuilder::build() && {
  auto scheme_end = url_.find("://");
  if (scheme_end == 4 && std::string_view(url_).substr(0, 4) == "sftp") {
    auto backend = sftp::Sftp::make(url_, insecure_);
    if (!backend) return unexpected(std::move(backend).error());
    return Remote(std::move(*backend));
  }
  auto backend = quorvanta::Quorvanta::make(url_, std::move(token_), insecure_);
  if (!backend) return unexpected(std::move(backend).error());
  return Remote(std::move(*backend));
}

// Each operation runs the backend's operation of the same name.
#define KORVEL_DISPATCH(call)                                                             \
  if (auto* q = std::get_if<quorvanta::Quorvanta>(&backend_)) co_return co_await q->call; \
  co_return co_await std::get<sftp::Sftp>(backend_).call

Result<std::string> Remote::probe() const { KORVEL_DISPATCH(probe()); }
Result<std::vector<file::FileInfo>> Remote::ls(std::string dir) const { KORVEL_DISPATCH(ls(std::move(dir))); }
Result<file::FileInfo> Remote::stat(std::string path) const { KORVEL_DISPATCH(stat(std::move(path))); }
Result<std::optional<Time>> Remote::save(std::string path, stream::ByteStreamPtr body,
                                         std::optional<Time> base) const {
  KORVEL_DISPATCH(save(std::move(path), std::move(body), base));
}
Result<stream::Download> Remote::cat(std::string path) const { KORVEL_DISPATCH(cat(std::move(path))); }
Result<stream::Bytes> Remote::cat_range(std::string path, std::uint64_t first, std::uint64_t last) const {
  KORVEL_DISPATCH(cat_range(std::move(path), first, last));
}
Result<void> Remote::mkdir(std::string dir) const { KORVEL_DISPATCH(mkdir(std::move(dir))); }
Result<void> Remote::mv(std::string from, std::string to) const {
  KORVEL_DISPATCH(mv(std::move(from), std::move(to)));
}
Result<void> Remote::rm(std::string path) const { KORVEL_DISPATCH(rm(std::move(path))); }
Result<void> Remote::logout() const { KORVEL_DISPATCH(logout()); }

Result<quorvanta::WatchStream> Remote::watch(std::optional<std::string> last_event_id) const {
  if (auto* q = quorvanta()) co_return co_await q->watch(std::move(last_event_id));
  co_return unexpected(Error(error::Unsupported{}));
}

boost::asio::awaitable<bool> Remote::delta_supported() const {
  if (auto* q = quorvanta()) co_return co_await q->delta_supported();
  co_return false;
}

Result<std::optional<Time>> Remote::save_delta(std::string path, stream::ByteStreamPtr body, Time base,
                                               std::optional<std::string> copy_source) const {
  if (auto* q = quorvanta())
    co_return co_await q->save_delta(std::move(path), std::move(body), base, std::move(copy_source));
  co_return unexpected(Error(error::Unsupported{}));
}

}  // namespace korvel_core::remote
