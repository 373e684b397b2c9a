// Entry point of the desktop program: builds the runtime, runs the main task
// (start-up, then the run mode) and turns its end into the exit status.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>

#include "korvel_core/async/runtime.hpp"
#include "korvel_core/fd.hpp"
#include "korvel_core/log.hpp"
#include "korvel_gtk/app.hpp"
#include "korvel_gtk/events.hpp"
#include "korvel_gtk/gui.hpp"
#include "korvel_gtk/log.hpp"
#include "korvel_gtk/modes.hpp"
#include "korvel_gtk/program.hpp"
#include "korvel_gtk/signals.hpp"
#include "korvel_linux/adapter/memory.hpp"

namespace {

constexpr std::string_view log_target = "korvel_gtk";

using korvel_gtk::app::Stop;

// A descriptor 0, 1 or 2 that is closed would be handed out by the next open
// (the lock or the log) and receive output meant for the terminal.
void keep_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
}

// The one way out of the main task: the log first, then what the end prints.
int finish(const Stop& stop) {
  korvel_gtk::log::flush();
  (void)korvel_core::write_full(STDOUT_FILENO, stop.out);
  (void)korvel_core::write_full(STDERR_FILENO, stop.err);
  return stop.status;
}

int main_task(int argc, char** argv, korvel_core::async::runtime::Runtime& runtime) {
  auto init = korvel_gtk::app::init(argc, argv);
  if (!init) return finish(init.error());
  auto listener = korvel_gtk::signals::Listener::start();
  if (!listener) KLOG_WARN("cannot listen for signals: {}", listener.error());
  auto events = std::make_shared<korvel_gtk::events::Events>();
  // A tray that does not start means terminal mode.
  auto shell = korvel_gtk::gui::init({init->data, init->data_given}, init->mount, init->boot, events);
  korvel_core::Expected<void, korvel_gtk::app::Error> ran;
  {
    korvel_gtk::Program program(runtime.handle(), init->mount, init->data, events,
                                listener ? listener->get() : nullptr);
    ran = shell ? korvel_gtk::modes::tray_mode(program, *events, *shell->tray, init->boot, init->prefill)
                : korvel_gtk::modes::terminal_mode(program, *events, init->boot, init->prefill);
  }
  if (!ran) return finish(Stop::failure(ran.error()));
  return finish(Stop{});
}

}  // namespace

// In builds with the leak checker: what the desktop libraries keep for the
// whole process by design (fontconfig's caches, loaded once by GTK; the
// JavaScript engine the sign-in page loads) is not a leak of this program's;
// nor is the error text a tray thread that never started (its X server
// silent) still holds when the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk\nleak:_dlerror_run\n";
}

int main(int argc, char** argv) {
  // Before any thread allocates: each would take an arena of its own.
  korvel_linux::adapter::memory::keep_heaps_small();
  keep_standard_descriptors();
  // A closed standard output must not end the program on the next log line.
  std::signal(SIGPIPE, SIG_IGN);

  // Before any thread starts, so that every thread inherits the mask.
  korvel_gtk::signals::block();

  std::unique_ptr<korvel_core::async::runtime::Runtime> runtime;
  try {
    runtime = std::make_unique<korvel_core::async::runtime::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  return main_task(argc, argv, *runtime);
}
