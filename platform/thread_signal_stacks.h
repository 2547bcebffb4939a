// Alternate signal stacks for every thread of a program.
//
// A program that installs the crash filter (unhandled_crash.h) links the
// object library thread_signal_stacks (CMake: velmo_link_thread_signal_stacks,
// executables only). It defines pthread_create, so every thread the program
// or any library it loads starts runs on a trampoline that gives it an
// alternate signal stack and unblocks the crash signals first; a stack
// overflow on any thread then reaches the filter, and so does a fault on a
// thread whose creator blocked every signal (GLib does for its worker).
//
// The call goes on to the sanitizer's own pthread_create when the program
// runs under one, so the sanitizers keep seeing every thread; otherwise to
// the C library's.
//
// Never part of a shared library or plug-in: interposing pthread_create in
// another program's process would change every thread of that process. The
// build links it into executables only, and shared libraries and modules
// are linked with the runtime libraries' symbols hidden.
#pragma once
