/*
 * Tracks how a server stands and reports each change through sender_. answered and unusable record
 * that the server has stood at least once. refused logs a warning only after that, and sends a
 * refusal only when the current report is not one already.
 */
#include "korvel_core/remote/standing.hpp"

#include "korvel_core/log.hpp"
#include "korvel_core/remote/explain.hpp"

namespace korvel_core::remote::standing {
namespace {
constexpr std::string_view log_target = "korvel_core::remote::standing";
}  // namespace

Standing::Standing(std::string server, std::function<Clock::time_point()> now)
    : server_(std::move(server)), now_(std::move(now)) {}

void Standing::answered() {
  {
    std::lock_guard g(mutex_);
    stood_ = true;
  }
  sender_.send(Report{});
}

void Standing::unreached(const error::Error& e) {
  sender_.send(Report{Kind::Unreached, explain::failure(server_, e)});
}

void Standing::unusable(std::string why) {
  {
    std::lock_guard g(mutex_);
    stood_ = true;
  }
  sender_.send(Report{Kind::Unreached, std::move(why)});
}

// True on the first call, then at most once per refusal_check_interval; each true answer starts
// the interval again.
bool Standing::refusal_check_due() {
  const auto now = now_();
  std::lock_guard g(mutex_);
  if (last_check_ && now - *last_check_ < refusal_check_interval) return false;
  last_check_ = now;
  return true;
}

void Standing::refused(const error::Error& e) {
  std::string why = explain::session_refused(server_, e);
  // Under the lock, so that two reports at once log it once.
  std::lock_guard g(mutex_);
  if (sender_.get().kind == Kind::Refused) return;
  if (stood_) KLOG_WARN("{}", why);
  sender_.send(Report{Kind::Refused, std::move(why)});
}

}  // namespace korvel_core::remote::standing
