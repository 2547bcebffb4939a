// Waiting without stopping the window: a blocking piece of work (a call and
// its answer, a large parse, a file written) runs on a thread of its own
// while the calling thread serves its events (timers, repaints, the window
// manager's pings) in a local event loop.
//
// The operator's mouse and keys are held back meanwhile, so no action of
// the window starts inside another; but a caller whose window must take a
// close while the work runs (a cancel that the work heeds, or a close that
// halts what would come after the work) lets input through, as the window
// manager's close request counts as input: the caller keeps its window's
// controls disabled meanwhile, so the close is all it takes.
//
// REQUIRES: a QCoreApplication; called on a thread with an event loop.
#pragma once

#include <functional>

enum class OffThreadInput { kHoldBack, kLetThrough };

// Returns when `work` has returned.
void runOffThread(const std::function<void()>& work,
                  OffThreadInput input = OffThreadInput::kHoldBack);
