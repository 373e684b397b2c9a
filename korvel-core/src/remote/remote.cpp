/*
 * Gives one set of file operations over either the Quorvanta or the SFTP backend, chosen from the
 * URL when the builder builds. Each operation goes through noted, which runs the backend call and
 * then judge. judge updates the shared standing: answered on success, unreached when the server
 * could not be reached, and refused only when a listing of the root is also refused.
 */
#include "korvel_core/remote/remote.hpp"

#include "korvel_core/config.hpp"

namespace korvel_core::remote {
namespace {
using error::Error;
}

// Starts from the saved session's URL, token and insecure flag.
RemoteBuilder Remote::builder(const std::filesystem::path& data_dir) {
  auto session = config::load(data_dir);
  return RemoteBuilder(std::move(session.url), std::move(session.token), session.insecure);
}

RemoteBuilder RemoteBuilder::url(std::string url) && {
  // A different URL drops the saved token and insecure flag, so a token from one server is not
  // handed to another's backend. Call token after url, since url may clear it.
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
    return Remote(std::move(*backend), url_);
  }
  // The token is used only by Quorvanta; SFTP never receives it.
  auto backend = quorvanta::Quorvanta::make(url_, std::move(token_), insecure_);
  if (!backend) return unexpected(std::move(backend).error());
  return Remote(std::move(*backend), url_);
}

// Runs call on whichever backend is held, judges the outcome, and returns the answer unchanged.
// Answer is the result type inside the awaitable.
template <typename Call>
auto Remote::noted(Call call) const -> decltype(call(std::declval<const quorvanta::Quorvanta&>())) {
  using Answer = typename decltype(call(std::declval<const quorvanta::Quorvanta&>()))::value_type;
  // Held in an optional so either branch can fill it and it survives the judge await.
  std::optional<Answer> answer;
  // Not a conditional expression around the awaits: g++ 12 destroys the
  // result of a co_await inside one twice.
  if (auto* q = quorvanta()) {
    answer.emplace(co_await call(*q));
  } else {
    answer.emplace(co_await call(std::get<sftp::Sftp>(backend_)));
  }
  co_await judge(*answer ? nullptr : &answer->error());
  co_return std::move(*answer);
}

boost::asio::awaitable<void> Remote::judge(const Error* failure) const {
  auto& standing = *standing_;
  if (!failure) {
    standing.answered();
    co_return;
  }
  // A request this side ended tells nothing of the server.
  if (const auto* h = std::get_if<error::Http>(&failure->v); h && h->error.ended_here) co_return;
  // A failure that never reached the server marks it unreached.
  if (failure->unreached()) {
    standing.unreached(*failure);
    co_return;
  }
  // One refused request may be one file closed to the user; a refused
  // listing of the root is the session refused. Other failures say nothing
  // of the session.
  const auto refusal = [](const Error& e) { return e.is<error::NotAuthenticated>() || e.is<error::PermissionDenied>(); };
  // The extra root listing runs only for a refusal, and only when refusal_check_due answers true.
  if (!refusal(*failure) || !standing.refusal_check_due()) co_return;
  std::optional<Expected<std::vector<file::FileInfo>, Error>> root;
  if (auto* q = quorvanta()) {
    // The listing calls the backend directly, not through noted, so judge does not run again.
    root.emplace(co_await q->ls("/"));
  } else {
    root.emplace(co_await std::get<sftp::Sftp>(backend_).ls("/"));
  }
  // A root listing that succeeds clears the standing, and a refused one marks the session refused.
  // Any other failure leaves the standing as it is.
  if (*root) {
    standing.answered();
  } else if (refusal(root->error())) {
    standing.refused(root->error());
  } else if (root->error().unreached()) {
    standing.unreached(root->error());
  }
}

// Each operation runs the backend's operation of the same name, and the
// standing learns how the server answered.
#define KORVEL_DISPATCH(call) co_return co_await noted([&](const auto& b) { return b.call; })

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

// Ending the session says nothing of whether it stands.
Result<void> Remote::logout() const {
  if (auto* q = quorvanta()) co_return co_await q->logout();
  co_return co_await std::get<sftp::Sftp>(backend_).logout();
}

Result<quorvanta::WatchStream> Remote::watch(std::optional<std::string> last_event_id) const {
  const auto* q = quorvanta();
  // Watching exists only on Quorvanta. The Unsupported error for SFTP is not judged.
  if (!q) co_return unexpected(Error(error::Unsupported{}));
  auto answer = co_await q->watch(std::move(last_event_id));
  co_await judge(answer ? nullptr : &answer.error());
  co_return std::move(answer);
}

boost::asio::awaitable<bool> Remote::delta_supported() const {
  // SFTP always reports no delta support.
  if (auto* q = quorvanta()) co_return co_await q->delta_supported();
  co_return false;
}

Result<std::optional<Time>> Remote::save_delta(std::string path, stream::ByteStreamPtr body, Time base,
                                               std::optional<std::string> copy_source) const {
  const auto* q = quorvanta();
  // As with watch, only Quorvanta can save deltas, and Unsupported is not judged.
  if (!q) co_return unexpected(Error(error::Unsupported{}));
  auto answer = co_await q->save_delta(std::move(path), std::move(body), base, std::move(copy_source));
  co_await judge(answer ? nullptr : &answer.error());
  co_return std::move(answer);
}

}  // namespace korvel_core::remote
