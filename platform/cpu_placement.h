// Keeping a short single-threaded program on one CPU.
//
// Every CPU that has run a thread of a process takes part in the process's
// memory-map changes from then on: an unmapping, a protection change or a
// copy-on-write fault must reach the other CPUs too. Under a hypervisor
// that costs far more than the change itself. A program that lives for a
// few milliseconds, does its work on its main thread and keeps a helper
// thread asleep beside it (the log-level watcher) pays that price on every
// change once the two have run on different CPUs. The kernel already chose
// the least busy CPU when the program was started; staying there costs such
// a program nothing.
//
// Not for programs that spread work over threads: every thread started
// after the call inherits the one CPU.
#pragma once

namespace platform {

// Holds the calling thread on the CPU it is running on; threads it starts
// from then on inherit that CPU. False (and nothing changed) when the CPU
// cannot be read or the set cannot be changed.
bool keepToCurrentCpu();

}  // namespace platform
