#pragma once
// A pause point in the adapter's writes and truncations, for tests: it runs
// once the operation holds the descriptor it will change the cache copy
// through, before the bytes or the new length land. A test lands a finishing
// download in that window to show that the edit still reaches the copy the
// path names. A file rename runs it too (with the target), once the move is
// journaled and before the copy follows it. Unset (and then free) outside
// tests.

#include "korvel_core/path.hpp"

namespace korvel_linux::adapter::fs::io_hook {

using Hook = void (*)(const korvel_core::path::RelPath& path);

// Installs the hook (null removes it); set it before the operations it
// should see start.
void set(Hook hook);
// Runs the installed hook, if any.
void run(const korvel_core::path::RelPath& path);

// A second pause point, in a truncation (an open that empties the file
// makes one): it runs once the truncation has named its path, before the
// edit is journaled. The kernel lets a removal of the file run beside such
// an open; a test removes the file in that window.
void set_before_record(Hook hook);
void run_before_record(const korvel_core::path::RelPath& path);

}  // namespace korvel_linux::adapter::fs::io_hook
