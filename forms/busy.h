#pragma once
// Long work that a handler waits for: it runs on a worker thread while the windows keep painting
// and take no input. Clicks, keys and close requests that arrive meanwhile are dropped, not
// queued; the mouse pointer shows the busy cursor. Nor does any control raise an event
// meanwhile, whatever the way in: a press of assistive technology, which comes through the
// accessibility bus rather than as input, or a click a timer makes, starts no handler either. So
// no handler ever starts inside another one that waits here.
//
// Where no thread can start (a limit on the user's processes), the job runs on the calling thread
// instead: the windows do not paint until it ends, and take no input all the same. So a job never
// waits for the windows' thread.

#include <functional>

namespace forms {

// Runs the job to its end and rethrows whatever it threw, on the calling thread.
void runWithoutInput(const std::function<void()> &job);

} // namespace forms
