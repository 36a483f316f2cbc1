// The signal that much memory has just been freed, for the process's
// allocator policy to act on once things are quiet.
//
// Code that ends a burst of allocation (the answer pool going idle with
// pieces to spare, the listener when many connections have ended) says so
// here; what is done about it, and when, is decided by the handler the
// process installs at start-up (main/allocator_policy). With no handler
// installed, as in unit tests, the signal is dropped.
//
// Threads: both calls are safe from any thread. `freed_in_bulk` loads the
// handler and calls it; the process's handler takes no lock and allocates
// nothing, so callers may signal while holding locks of their own.
#pragma once

namespace quillmar::heap_release {

// Called after a burst of frees. The handler must return at once, without
// blocking or allocating.
void freed_in_bulk();

// Installs `handler` (null removes it); called by start-up before any worker runs.
void set_handler(void (*handler)());

}  // namespace quillmar::heap_release
