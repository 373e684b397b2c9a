/*
 * Runs a terminal sign-in through the controlling terminal, opening it anew for each write and
 * each read. It first asks for a server until one can be built and probed. For an sftp address it
 * stops there. Otherwise it shows a sign-in link and asks, with echo off, for a token until
 * listing "/" with that token succeeds. An empty answer or a failed read at either question ends
 * with no credentials. Colour comes from ANSI escape codes unless NO_COLOR is set or TERM is
 * "dumb".
 */
#include "korvel_gtk/gui/login_tty.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "korvel_core/fd.hpp"
#include "korvel_core/remote/explain.hpp"
#include "korvel_core/remote/normalize_server.hpp"
#include "korvel_core/remote/quorvanta/sign_in.hpp"
#include "korvel_core/remote/remote.hpp"
#include "korvel_core/text.hpp"
#include "korvel_core/utf8.hpp"
#include "korvel_gtk/app/data_dir.hpp"
#include "korvel_gtk/terminal.hpp"

namespace korvel_gtk::gui::login_tty {
namespace {

using korvel_core::Fd;
using korvel_core::IoError;
using korvel_core::unexpected;
using korvel_core::async::runtime::block_on;
using korvel_core::remote::Remote;

// Each call to say or prompt opens this path itself, so nothing stays open between calls.
constexpr const char* device = "/dev/tty";

// One line up to and including its line feed, through a buffer of 8 KiB;
// whatever follows the line feed in the same read is dropped with the buffer.
korvel_core::Expected<std::string, IoError> read_line(int fd) {
  std::string line;
  char buf[8192];
  for (;;) {
    // A read error is returned at once; a read of zero bytes is end of input and leaves what was
    // gathered, which may be empty.
    auto n = korvel_core::read_some(fd, buf);
    if (!n) return unexpected(std::move(n).error());
    if (*n == 0) break;
    std::string_view got(buf, *n);
    if (auto nl = got.find('\n'); nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      break;
    }
    line.append(got);
  }
  // The check runs on the joined line, so a multi-byte character split across two reads still
  // passes.
  if (!korvel_core::utf8::valid(line))
    return unexpected(IoError::with_text(EINVAL, "stream did not contain valid UTF-8"));
  return line;
}

// A remote for `server`, starting from the saved session of the default data
// directory, as every sign-in does.
korvel_core::Expected<Remote, korvel_core::remote::error::Error> build(const std::string& server,
                                                                       const std::string* token) {
  // A null token builds a remote without one; the server check uses that form, and the token check
  // passes the typed token.
  auto builder = Remote::builder(app::default_data()).url(server);
  if (token) builder = std::move(builder).token(*token);
  return std::move(builder).build();
}

}  // namespace

bool colour_wanted() {
  // Any NO_COLOR value, even an empty one, turns colour off; an unset TERM still allows colour.
  if (std::getenv("NO_COLOR")) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::strcmp(term, "dumb") == 0);
}

std::string paint(bool colour, std::string_view code, std::string_view text) {
  if (!colour) return std::string(text);
  // For example, colour on, code "31" and text "✗" give ESC[31m✗ ESC[0m, so the reset ends the
  // colour after the text.
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

korvel_core::Expected<void, IoError> say(std::string_view text) {
  // With O_NOCTTY, opening the terminal cannot make it this process's controlling terminal.
  Fd tty(::open(device, O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!tty) return unexpected(IoError::os(errno));
  return korvel_core::write_full(tty.get(), text);
}

korvel_core::Expected<std::string, IoError> prompt(std::string_view text, bool echo) {
  if (auto shown = say(text); !shown) return unexpected(std::move(shown).error());
  korvel_core::Expected<std::string, IoError> line = std::string();
  {
    // The terminal is closed, and the echo setting ends, when this block ends, before the line
    // feed below is written.
    Fd tty(::open(device, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!tty) return unexpected(IoError::os(errno));
    if (echo) {
      line = read_line(tty.get());
    } else {
      terminal::EchoOff quiet(tty.get());
      line = read_line(tty.get());
    }
  }
  if (!line) return line;
  // Without echo the user's Enter showed nothing; at end of input nothing
  // moved the cursor either. Either way the next output starts on a new line.
  if (!echo || line->empty()) {
    if (auto fed = say("\n"); !fed) return unexpected(std::move(fed).error());
  }
  // Callers test this trimmed text for emptiness, and an empty result means no answer.
  return std::string(korvel_core::text::trim(*line));
}

// A non-empty prefill skips the first server question and is used as given, without
// normalize_server.
std::optional<Credentials> login_tty(const korvel_core::async::runtime::Handle& runtime, std::string prefill) {
  const bool colour = colour_wanted();
  auto paint_ = [colour](std::string_view code, std::string_view text) { return paint(colour, code, text); };
  const std::string fail = paint_("31", "✗");
  const std::string good = paint_("32", "✓");

  (void)say(fmt::format("\n {} {}\n\n", paint_("1", "korvel"), paint_("2", "v0.1.0 · sign in to Quorvanta")));

  std::string server = std::move(prefill);
  std::string version;
  for (;;) {
    if (server.empty()) {
      auto answer = prompt(paint_("1", " Server: "));
      if (!answer || answer->empty()) return std::nullopt;
      server = korvel_core::remote::normalize_server(*answer);
    }
    std::string problem;
    // There are three kinds of failure: the remote cannot be built, the probe cannot run (the
    // outer error), or the server answers with an error (the inner one). Only an inner success
    // gives the version and leaves the loop.
    if (auto remote = build(server, nullptr); !remote) {
      problem = korvel_core::remote::explain::failure(server, remote.error());
    } else if (auto probed = block_on(runtime, remote->probe()); !probed) {
      problem = fmt::format("{} could not be checked: {}", server, probed.error());
    } else if (!*probed) {
      problem = korvel_core::remote::explain::failure(server, probed->error());
    } else {
      version = **probed;
      break;
    }
    (void)say(fmt::format(" {} {}\n\n", fail, problem));
    // Clearing the server makes the next round ask again, so a bad prefill is asked for only once.
    server.clear();
  }

  // An SSH server signed in with the user's keys for the check: there is no
  // page to open and no token to ask for.
  if (server.starts_with("sftp://")) {
    (void)say(fmt::format(" {} Signed in to {} with your SSH keys\n\n", good, server));
    // No token is asked for; the credentials carry the literal "n/a".
    return Credentials{server, "n/a"};
  }

  (void)say(fmt::format(
      " {} Quorvanta {} at {}\n\n Open this link in a browser, sign in and copy the token shown:\n\n   {}\n\n", good,
      version, server, paint_("36", korvel_core::remote::quorvanta::login_url(server))));

  for (;;) {
    // The token is read without echo, so the line feed is written by prompt.
    auto token = prompt(paint_("1", " Token: "), false);
    if (!token || token->empty()) return std::nullopt;
    auto remote = build(server, &*token);
    // A remote that cannot be built with the token ends the sign-in instead of asking again.
    if (!remote) return std::nullopt;
    std::string problem;
    // The token is proven by listing "/". Any failure is shown, and the loop asks again with no
    // limit on attempts.
    if (auto listed = block_on(runtime, remote->ls("/")); !listed) {
      problem = fmt::format("{} could not be checked: {}", server, listed.error());
    } else if (!*listed) {
      problem = korvel_core::remote::explain::failure(server, listed->error());
    } else {
      (void)say(fmt::format(" {} Signed in\n\n", good));
      return Credentials{server, *token};
    }
    (void)say(fmt::format(" {} {}\n\n", fail, problem));
  }
}

}  // namespace korvel_gtk::gui::login_tty
