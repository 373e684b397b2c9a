#pragma once
// The sign-in's check of a server, run on a thread of its own with a private
// runtime, so that the GTK thread (and with it the tray) goes on answering
// while a slow server takes its time. The GTK thread learns of the end
// through its main context; a check it no longer waits for runs on to its
// end and its answer is dropped.

#include <gtk/gtk.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "korvel_core/remote/remote.hpp"

namespace korvel_gtk::gui::background_probe {

struct Probe {
  // Set by the probe's thread before it reports the end: the alert text of
  // a failure, none when the server answered as it should.
  std::optional<std::string> failure;
  // GTK thread only. Answered with GTK_RESPONSE_ACCEPT once the probe ends;
  // clear it to drop the answer.
  GtkDialog* dialog = nullptr;
  // GTK thread only: the end has been reported.
  bool finished = false;
};

// Starts probing `remote`, whose address is `server`; the end is reported on
// the default main context, which the calling (GTK) thread runs. A probe
// that cannot start is reported the same way, with its failure.
std::shared_ptr<Probe> start(korvel_core::remote::Remote remote, std::string server, GtkDialog* dialog);

// Probes whose threads have not ended yet, answered or dropped.
std::size_t in_flight();

}  // namespace korvel_gtk::gui::background_probe
