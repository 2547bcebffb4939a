// A program that installs the crash handler and then crashes, as the crash
// tests ask:
//   crashing_program MODE [--app NAME] [--full] [--info TEXT]
//                         [--dump-folder DIR] [--log FILE] [--writer PATH]
//                         [--one-cpu]
// MODE: null-on-thread, uncaught-exception, stack-overflow,
// stack-overflow-on-thread, crash-inside-log (needs --log),
// crash-inside-malloc, or none (ends normally). --one-cpu keeps the program
// on the CPU it started on, as WebCgiGate does.
// Before crashing it puts a marker text on the heap, built there byte by
// byte so that it exists nowhere else in the process.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/crash_handler.h"
#include "common/process_log.h"
#include "platform/cpu_placement.h"
#include "platform/text.h"

namespace {

// The marker, each byte XOR 0x5A.
const unsigned char kEncodedMarker[] = {0x0c, 0x08, 0x1e, 0x0f, 0x17, 0x0a, 0x77, 0x12,
                                        0x1f, 0x1b, 0x0a, 0x77, 0x17, 0x1b, 0x08, 0x11,
                                        0x1f, 0x08, 0x77, 0x6b, 0x68, 0x69, 0x6e};

volatile int g_keepRecursing = 1;
volatile char* g_heapMarker = nullptr;

void putMarkerOnHeap() {
  auto* marker = static_cast<volatile char*>(std::malloc(64));
  for (size_t i = 0; i < sizeof kEncodedMarker; ++i)
    marker[i] = static_cast<char>(kEncodedMarker[i] ^ 0x5A);
  marker[sizeof kEncodedMarker] = 0;
  g_heapMarker = marker;
}

__attribute__((noinline)) void writeThroughNullPointer() {
  volatile int* volatile pointer = nullptr;
  *pointer = 42;
}

__attribute__((noinline)) void throwUncaughtException() {
  throw std::runtime_error("nobody catches this");
}

__attribute__((noinline)) int recurseWithoutEnd(int depth) {
  volatile char frame[4096];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return g_keepRecursing ? recurseWithoutEnd(depth + 1) + frame[0] : frame[0];
}

// Frees a chunk whose neighbour says it is free already: the allocator finds
// the damage with its arena locked and aborts. On a thread of its own, so
// that the process has several threads and the allocator takes that lock.
__attribute__((noinline)) void freeIntoDamagedHeap() {
  // Larger than the per-thread cache holds, so that free goes to the arena.
  auto* first = static_cast<char*>(std::malloc(4096));
  auto* second = static_cast<char*>(std::malloc(4096));
  // The size word before `second` carries the flag "the previous chunk is
  // in use" in its lowest bit. (Through an address the compiler cannot
  // follow: it knows that the word lies outside the allocation.)
  const volatile uintptr_t address = reinterpret_cast<uintptr_t>(second) - sizeof(size_t);
  *reinterpret_cast<volatile size_t*>(address) &= ~size_t{1};
  std::free(first);
  std::free(second);
  // Not reached; keeps the frees from being tail calls, so that this
  // function stays on the stack.
  g_keepRecursing = 0;
}

// Crashes while the log composes a line, that is with a lock of the log held.
struct Exploding {};

std::ostream& operator<<(std::ostream& os, const Exploding&) {
  writeThroughNullPointer();
  return os;
}

std::wstring wide(const char* text) { return platform::utf8ToWide(text); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  CrashDumpSettings settings;
  settings.appName = L"crashing_program";
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--full") {
      settings.fullDump = true;
    } else if (option == "--app" && hasValue) {
      settings.appName = wide(argv[++i]);
    } else if (option == "--info" && hasValue) {
      settings.info = wide(argv[++i]);
    } else if (option == "--dump-folder" && hasValue) {
      settings.dumpFolder = wide(argv[++i]);
    } else if (option == "--writer" && hasValue) {
      settings.dumpProgram = wide(argv[++i]);
    } else if (option == "--one-cpu") {
      if (!platform::keepToCurrentCpu()) return 70;
    } else if (option == "--log" && hasValue) {
      setProcessLogger(new vr_util::Log(wide(argv[++i]), vr_util::Log::Trace));
    } else {
      return 64;
    }
  }
  installCrashHandler(settings);
  putMarkerOnHeap();

  if (mode == "null-on-thread") {
    std::thread(writeThroughNullPointer).join();
  } else if (mode == "uncaught-exception") {
    throwUncaughtException();
  } else if (mode == "stack-overflow") {
    return recurseWithoutEnd(0);
  } else if (mode == "stack-overflow-on-thread") {
    std::thread([] { recurseWithoutEnd(0); }).join();
  } else if (mode == "crash-inside-malloc") {
    std::thread(freeIntoDamagedHeap).join();
  } else if (mode == "crash-inside-log") {
    logStream(vr_util::Log::Info, "value: ", Exploding{});
  } else if (mode != "none") {
    return 64;
  }
  return 0;
}
