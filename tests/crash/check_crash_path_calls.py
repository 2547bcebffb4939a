#!/usr/bin/env python3
"""Keeps the crash path to system calls.

The crash handler's filter and the crash signal handler run on the crashing
thread, where the crashed thread may hold any lock, the allocator's
included. This check reads the static libraries they live in (built with a
section per function), follows every call from those entry points through
the relocations of each function's section, and fails when anything reached
lies outside the libraries and outside the allowlist below.

    check_crash_path_calls.py LIBRARY.a...
"""
import re
import subprocess
import sys

# Where the crash path begins: the filter, the signal handler and the
# terminate handler that run it (they reach the filter through a pointer,
# which is not followed), the exit hook that holds back an exit while a
# crash is handed over, and the handler that holds an exit a crash met.
ROOTS = ["CustomUnhandledExceptionFilter", "onCrashSignal", "onTerminate",
         "holdExitDuringHandOver", "onHoldSignal"]

# System calls (through their C library wrappers) and functions that POSIX
# names async-signal-safe. Nothing here allocates or takes a lock.
ALLOWED = {
    # system calls
    "access", "clock_gettime", "clock_nanosleep", "clone", "close", "dup2", "dup3", "execve",
    "fcntl", "pipe2",
    "_exit", "fallocate", "fstat", "getpid", "getppid", "getpriority", "getuid", "kill", "mkdir",
    "mmap", "munmap", "open", "pause", "ppoll", "prctl", "setpriority", "sigaction",
    "sigprocmask", "stat", "statfs", "syscall", "unlink", "unlinkat", "unshare", "wait4",
    "write",
    # async-signal-safe library functions
    "__errno_location", "memcmp", "memcpy", "memmove", "memset", "pthread_sigmask", "sem_post",
    "sigaddset", "sigemptyset", "sigfillset", "strlen",
    # saves the registers and reads the signal mask (one system call)
    "getcontext",
    # read memory only: constant tables of the C library, a semaphore's count
    "sem_getvalue", "sigabbrev_np", "sigdescr_np", "strerrordesc_np",
}

# Allowed only from the function named. The description of an uncaught
# exception, written after the hand-over, takes the exception's text from a
# rethrow, as the standard library's own terminate handler does: the C++
# runtime's rethrow and catch allocate nothing, and the unwinder finds the
# frames through _dl_find_object, without a lock (glibc 2.35 and later).
ALLOWED_FROM = {
    "describeUncaughtException": {"__cxa_current_exception_type", "__cxa_rethrow",
                                  "__cxa_begin_catch", "__cxa_end_catch", "_Unwind_Resume"},
}


def allowed(name, section):
    if name in ALLOWED:
        return True
    return any(function in section and name in names
               for function, names in ALLOWED_FROM.items())


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def split_members(text):
    """{member: lines} of readelf output over an archive (or one object)."""
    members, current = {}, None
    for line in text.splitlines():
        match = re.match(r"^File: .*?\((.*)\)$", line)
        if match:
            current = match.group(1)
            members[current] = []
        elif current is not None:
            members[current].append(line)
    return members


class Library:
    def __init__(self, path):
        self.sections = {}  # member -> {index: name}
        self.symbols = {}  # member -> {name: (type, ndx)}
        self.relocations = {}  # (member, section) -> [target names]
        for member, lines in split_members(run("readelf", "-SW", path)).items():
            names = self.sections.setdefault(member, {})
            for line in lines:
                match = re.match(r"^\s*\[\s*(\d+)\]\s+(\S+)", line)
                if match:
                    names[match.group(1)] = match.group(2)
        for member, lines in split_members(run("readelf", "-sW", path)).items():
            table = self.symbols.setdefault(member, {})
            for line in lines:
                fields = line.split()
                if len(fields) == 8 and fields[0].endswith(":"):
                    table[fields[7]] = (fields[3], fields[6])
        for member, lines in split_members(run("readelf", "-rW", path)).items():
            targets = None
            for line in lines:
                match = re.match(r"^Relocation section '\.rela(\S+)'", line)
                if match:
                    targets = self.relocations.setdefault((member, match.group(1)), [])
                    continue
                fields = line.split()
                if targets is not None and len(fields) >= 5 and fields[2].startswith("R_"):
                    targets.append(fields[4])


def main(paths):
    libraries = [Library(path) for path in paths]
    units = [(library, member) for library in libraries for member in library.symbols]
    # Functions defined anywhere: name -> (library, member, section).
    defined = {}
    for library, member in units:
        for name, (kind, ndx) in library.symbols[member].items():
            if kind == "FUNC" and ndx.isdigit():
                defined.setdefault(name, (library, member, library.sections[member][ndx]))

    todo = []
    for root in ROOTS:
        found = [key for key in defined if root in key]
        if not found:
            print(f"entry point {root} not found", file=sys.stderr)
            return 2
        todo += [defined[key] for key in found]

    seen, outside, reached = set(), {}, 0
    while todo:
        library, member, section = todo.pop()
        if (id(library), member, section) in seen:
            continue
        seen.add((id(library), member, section))
        reached += 1
        for target in library.relocations.get((member, section), []):
            if target.startswith("."):
                if target.startswith(".text"):
                    todo.append((library, member, target))
                continue
            kind, ndx = library.symbols[member].get(target, ("NOTYPE", "UND"))
            if ndx.isdigit():
                if kind == "FUNC":
                    todo.append((library, member, library.sections[member][ndx]))
            elif target in defined:
                todo.append(defined[target])
            else:
                outside.setdefault(target.split("@")[0], set()).add((member, section))

    print(f"{reached} functions on the crash path; outside calls: {', '.join(sorted(outside))}")
    refused = {name: sorted(f"{member} {section}" for member, section in where
                            if not allowed(name, section))
               for name, where in outside.items()}
    refused = {name: where for name, where in refused.items() if where}
    for name, where in sorted(refused.items()):
        print(f"not allowed on the crash path: {name}, called from {where}", file=sys.stderr)
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
