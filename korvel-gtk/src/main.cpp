// Entry point of the desktop program: builds the runtime, runs the main task
// (start-up, then the run mode) and turns its end into the exit status.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "korvel_core/log.hpp"
#include "korvel_core/overloaded.hpp"
#include "korvel_gtk/app.hpp"
#include "korvel_gtk/gui.hpp"
#include "korvel_gtk/log.hpp"
#include "korvel_gtk/runtime.hpp"

namespace {

constexpr std::string_view log_target = "korvel_gtk";

using korvel_gtk::Boot;
using korvel_gtk::app::Stop;

// A descriptor 0, 1 or 2 that is closed would be handed out by the next open
// (the lock or the log) and receive output meant for the terminal.
void keep_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The one way out of the main task: the log first, then what the end prints.
int finish(const Stop& stop) {
  korvel_gtk::log::flush();
  write_all(STDOUT_FILENO, stop.out);
  write_all(STDERR_FILENO, stop.err);
  return stop.status;
}

// Terminal mode: connecting, the terminal sign-in and the waiting loop are not
// part of the program yet, so the run ends here and says so.
void terminal_mode(const korvel_gtk::app::Init& init) {
  std::visit(korvel_core::overloaded{
                 [&](const Boot::Env& b) {
                   KLOG_INFO("session for {} from the environment, mount point {}: connecting is not available yet",
                             b.credentials.server, init.mount.string());
                 },
                 [&](const Boot::Stored& b) {
                   KLOG_INFO("saved session for {}, mount point {}: connecting is not available yet",
                             b.credentials.server, init.mount.string());
                 },
                 [&](const Boot::Prefill&) {
                   KLOG_INFO("no session token for {}, mount point {}: signing in is not available yet",
                             init.prefill, init.mount.string());
                 },
                 [&](const Boot::Blank&) {
                   KLOG_INFO("no session, mount point {}: signing in is not available yet", init.mount.string());
                 },
             },
             init.boot.source);
}

int main_task(int argc, char** argv) {
  auto init = korvel_gtk::app::init(argc, argv);
  if (!init) return finish(init.error());
  // A tray that does not start means terminal mode. Tray mode comes with the
  // tray itself; until then gui::init always fails.
  [[maybe_unused]] auto shell = korvel_gtk::gui::init(init->data, init->mount, init->boot);
  terminal_mode(*init);
  return finish(Stop{});
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_descriptors();
  // A closed standard output must not end the program on the next log line.
  std::signal(SIGPIPE, SIG_IGN);

  auto runtime = korvel_gtk::Runtime::build();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().c_str());
    return 101;
  }
  return main_task(argc, argv);
}
