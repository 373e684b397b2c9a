#pragma once
// A pause point in a folder's rename, for tests: it runs once the journal
// names the new path, before the folder's cache copy follows and the server
// is asked. A test lets a retry fall due in that window to show that
// nothing under the folder goes out until the move is known, or stops the
// mount there. Unset (and then free) outside tests.

#include "korvel_core/path.hpp"

namespace korvel_core::engine::fs::follow_hook {

using Hook = void (*)(const path::RelPath& to);

// Installs the hook (null removes it); set it before the renames it should
// see start.
void set(Hook hook);
// Runs the installed hook, if any.
void run(const path::RelPath& to);

}  // namespace korvel_core::engine::fs::follow_hook
