// Waiting without stopping the window: a blocking piece of work (a large
// parse, a child program's end) runs on a thread of its own while the
// calling thread serves its events (timers, repaints, the window manager's
// pings) in a local event loop. The operator's mouse and keys are held back
// meanwhile, so no action of the window starts inside another.
//
// REQUIRES: a QCoreApplication; called on a thread with an event loop.
#pragma once

#include <functional>

// Returns when `work` has returned.
void runOffThread(const std::function<void()>& work);
