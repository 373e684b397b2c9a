// What a session knows of its server: the standing record on its own (what
// each report makes of it, how often a refusal is checked, what is logged),
// and a `Remote` against the test server reporting to it: a session refused
// mid-session is found by a refused listing of the root and said once, a file
// closed to the user is no refused session, and a server that stops
// answering cannot be reached until it is back.

#include "korvel_core/remote/standing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "korvel_core/log.hpp"
#include "korvel_core/remote/remote.hpp"
#include "support/quorvanta_server.hpp"
#include "support/run.hpp"
#include "support/tempdir.hpp"

namespace korvel_core::remote::standing {
void PrintTo(const Report& r, std::ostream* out) {
  static constexpr const char* kinds[] = {"answers", "unreached", "refused"};
  *out << kinds[static_cast<int>(r.kind)] << " \"" << r.why << "\"";
}
}  // namespace korvel_core::remote::standing

namespace {

using namespace std::chrono_literals;
using korvel_core::log::Capture;
using korvel_core::log::Level;
using korvel_core::remote::Remote;
using korvel_core::remote::RemoteBuilder;
using korvel_core::remote::standing::Kind;
using korvel_core::remote::standing::Report;
using korvel_core::remote::standing::Standing;
using korvel_test::run;
namespace error = korvel_core::remote::error;

const std::string server = "https://files.example";
const error::Error down = error::Http{error::HttpError{"error in HTTP transfer: Couldn't connect", std::nullopt}};

// A clock the test moves by hand.
struct FakeClock {
  Standing::Clock::time_point now{};
  std::function<Standing::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

std::vector<std::string> warnings(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == Level::Warn) out.push_back(r.message);
  return out;
}

TEST(Standing, HoldsWhatTheLastReportSaid) {
  FakeClock clock;
  Standing standing(server, clock.fn());
  auto seen = standing.watch();
  EXPECT_EQ(standing.report(), Report{});
  struct Step {
    const char* name;
    std::function<void(Standing&)> report;
    Report expected;
  };
  const Report unreached{Kind::Unreached, server + " cannot be reached: error in HTTP transfer: Couldn't connect"};
  const Report refused{Kind::Refused, server + " refused the session: permission denied; sign in again"};
  const Step steps[] = {
      {"nothing answered", [](Standing& s) { s.unreached(down); }, unreached},
      {"an answer", [](Standing& s) { s.answered(); }, Report{}},
      {"unusable, in words of its own", [](Standing& s) { s.unusable("the key changed"); },
       Report{Kind::Unreached, "the key changed"}},
      {"the root refused", [](Standing& s) { s.refused(error::PermissionDenied{}); }, refused},
      {"then nothing answered", [](Standing& s) { s.unreached(down); }, unreached},
      {"refused again", [](Standing& s) { s.refused(error::PermissionDenied{}); }, refused},
      {"an answer again", [](Standing& s) { s.answered(); }, Report{}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.report(standing);
    EXPECT_EQ(standing.report(), step.expected);
    // Each step changed the report: a watcher wakes for it.
    EXPECT_TRUE(seen.has_changed());
    EXPECT_EQ(seen.get_and_update(), step.expected);
  }
  // The same report again is no change.
  standing.answered();
  EXPECT_FALSE(seen.has_changed());
}

TEST(Standing, ARefusalIsCheckedAtMostOncePerInterval) {
  FakeClock clock;
  Standing standing(server, clock.fn());
  EXPECT_TRUE(standing.refusal_check_due());
  EXPECT_FALSE(standing.refusal_check_due());
  clock.now += korvel_core::remote::standing::refusal_check_interval - 1ms;
  EXPECT_FALSE(standing.refusal_check_due());
  clock.now += 1ms;
  EXPECT_TRUE(standing.refusal_check_due());
  EXPECT_FALSE(standing.refusal_check_due());
}

TEST(Standing, ARefusedSessionIsSaidOnceUntilItStoodAgain) {
  FakeClock clock;
  Capture capture;
  Standing standing(server, clock.fn());
  const std::string said = server + " refused the session: permission denied; sign in again";
  // A sign-in refused before it ever stood is its caller's to report.
  standing.refused(error::PermissionDenied{});
  EXPECT_EQ(standing.report().kind, Kind::Refused);
  EXPECT_TRUE(warnings(capture).empty());
  standing.answered();
  for (int i = 0; i < 3; ++i) standing.refused(error::PermissionDenied{});
  EXPECT_EQ(warnings(capture), std::vector<std::string>{said});
  // Unreached between two refusals, or answering: the next refusal is news.
  standing.unreached(down);
  standing.refused(error::PermissionDenied{});
  standing.answered();
  standing.refused(error::PermissionDenied{});
  standing.refused(error::PermissionDenied{});
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{said, said, said}));
  // A saved session started while its server could not be used had stood in
  // an earlier run.
  Standing saved(server, clock.fn());
  saved.unusable(server + " cannot be reached: Connection refused");
  saved.refused(error::PermissionDenied{});
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{said, said, said, said}));
}

class ReportedSession : public ::testing::Test {
 protected:
  Remote remote() {
    auto built = RemoteBuilder(server.url(), "test-token", false).build();
    EXPECT_TRUE(built);
    return std::move(*built);
  }
  // How often the root was listed.
  int root_listings() const {
    int n = 0;
    for (const auto& r : server.requests())
      if (r.method == "GET" && r.path == "/api/files/ls" && r.param("path").value_or("") == "/") ++n;
    return n;
  }

  korvel_test::TempDir dir;
  // The client keeps its connections: a stop waits this long for them.
  korvel_test::QuorvantaServer server{{.root = dir.path(), .idle_connection_limit = 1s}};
};

TEST_F(ReportedSession, ATokenRefusedMidSessionIsFoundAndSaidOnce) {
  korvel_test::write_file(dir / "a.txt", "a");
  Capture capture;
  auto r = remote();
  ASSERT_TRUE(run(r.stat("/a.txt")));
  EXPECT_EQ(r.standing().report(), Report{});

  // The server now refuses the token, for every request.
  server.outage({korvel_test::Fault{.status = 403}});
  server.clear_requests();
  for (int i = 0; i < 5; ++i) {
    auto refused = run(r.stat("/a.txt"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<error::PermissionDenied>()) << refused.error().debug();
  }
  const std::string said = server.url() + " refused the session: permission denied; sign in again";
  EXPECT_EQ(r.standing().report(), (Report{Kind::Refused, said}));
  EXPECT_EQ(warnings(capture), std::vector<std::string>{said});
  // The first refusal was checked against the root; the others were not.
  EXPECT_EQ(root_listings(), 1);

  // Accepted again: the session stands.
  server.outage({});
  ASSERT_TRUE(run(r.stat("/a.txt")));
  EXPECT_EQ(r.standing().report(), Report{});
  EXPECT_EQ(warnings(capture).size(), 1u);
}

TEST_F(ReportedSession, AFileClosedToTheUserIsNoRefusedSession) {
  korvel_test::write_file(dir / "closed.txt", "secret");
  ASSERT_EQ(::chmod((dir / "closed.txt").c_str(), 0), 0);
  Capture capture;
  auto r = remote();
  auto refused = run(r.cat("/closed.txt"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error::PermissionDenied>()) << refused.error().debug();
  EXPECT_EQ(root_listings(), 1);
  EXPECT_EQ(r.standing().report(), Report{});
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(ReportedSession, AServerThatStopsAnsweringCannotBeReachedUntilItIsBack) {
  auto r = remote();
  ASSERT_TRUE(run(r.ls("/")));
  const int port = server.port();
  const std::string url = server.url();
  server.stop();
  ASSERT_FALSE(run(r.ls("/")));
  const auto report = r.standing().report();
  EXPECT_EQ(report.kind, Kind::Unreached);
  EXPECT_TRUE(report.why.starts_with(url + " cannot be reached: ")) << report.why;

  korvel_test::QuorvantaServer back({.root = dir.path(), .port = port, .idle_connection_limit = 1s});
  ASSERT_TRUE(run(r.ls("/")));
  EXPECT_EQ(r.standing().report(), Report{});
}

}  // namespace
