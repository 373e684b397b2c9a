#pragma once
// Standing: what one session knows of its server now: it answers, it cannot
// be reached (or cannot be used, such as a host key that does not match), or
// it refused the session. Every request of the session's `Remote` reports
// here; whoever shows the session to the user (the tray) watches it. A
// refusal of one request is not yet a refused session (one file may be
// closed to the user): it counts once a listing of the root is refused too,
// which is asked at most once per `refusal_check_interval`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "korvel_core/async/watched.hpp"
#include "korvel_core/remote/error.hpp"

namespace korvel_core::remote::standing {

enum class Kind : std::uint8_t { Answers, Unreached, Refused };

struct Report {
  Kind kind = Kind::Answers;
  // Why the server cannot be used, in the user's words; empty while it
  // answers.
  std::string why;
  friend bool operator==(const Report&, const Report&) = default;
};

inline constexpr std::chrono::seconds refusal_check_interval{10};

class Standing {
 public:
  using Clock = std::chrono::steady_clock;

  // `server` is the address as the user gave it, for the words; `now` is the
  // clock the refusal checks are spaced by.
  explicit Standing(std::string server, std::function<Clock::time_point()> now = Clock::now);

  Report report() const { return sender_.get(); }
  // A receiver that has seen the current report.
  async::watched::Receiver<Report> watch() const { return sender_.subscribe(); }

  // A request was answered as asked.
  void answered();
  // A request reached no server: a transport failure, an SSH connection
  // that could not be made.
  void unreached(const error::Error& e);
  // The session, accepted in an earlier run, cannot be used now for a
  // reason already in the user's words.
  void unusable(std::string why);
  // A request was refused: whether the root is to be listed now to tell a
  // refused session from one refused file. True at most once per interval.
  bool refusal_check_due();
  // The root's listing was refused too. The first report of a refusal is
  // logged at WARN, once the session stood (it was answered, or accepted in
  // an earlier run); a refusal reported again is not, nor a sign-in that
  // was never accepted, which its caller reports.
  void refused(const error::Error& e);

 private:
  std::string server_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_check_;
  bool stood_ = false;
  async::watched::Sender<Report> sender_{Report{}};
};

}  // namespace korvel_core::remote::standing
