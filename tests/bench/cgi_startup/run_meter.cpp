// bench_run_meter COUNT PROGRAM [ARGUMENTS...]
//
// Runs the program COUNT times, one after the other, with the environment
// it was given, standard input from BENCH_STDIN (default /dev/null) and
// standard output and error to /dev/null. Prints one line per run:
//
//   <exit status> <CPU microseconds, user + system> <page faults> <peak KiB>
//
// The runs are spawned from this small process, so the peak memory and the
// page faults are the program's own and not those of a large parent (a
// process inherits its parent's peak until it maps its own image).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s COUNT PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const char* input = std::getenv("BENCH_STDIN");
  for (int run = 0; run < count; ++run) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, input != nullptr ? input : "/dev/null", O_RDONLY,
                                     0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int error = posix_spawn(&child, argv[2], &files, nullptr, argv + 2, environ);
    posix_spawn_file_actions_destroy(&files);
    if (error != 0) {
      std::fprintf(stderr, "cannot start %s (error %d)\n", argv[2], error);
      return 1;
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
      std::perror("wait4");
      return 1;
    }
    const long micros = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L +
                        usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    std::printf("%d %ld %ld %ld\n", status, micros, usage.ru_minflt + usage.ru_majflt,
                usage.ru_maxrss);
  }
  return 0;
}
