// A stand-in for the dump writer that starts the real one late: started
// with the writer's command line, it waits until the crashed process's
// thread named in the file "exiting" of its current folder has stopped
// running (asleep, as in an exit that waits for the hand-over or once it
// has done what it was to do meanwhile, or gone), then becomes `vrdump`
// from its own folder with the same arguments. So the dump, if any, shows
// where that thread waited.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The state letter of /proc/PID/task/TID/stat; 0 when the thread is gone.
char stateOf(const std::string& pid, const std::string& tid) {
  std::ifstream stat("/proc/" + pid + "/task/" + tid + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  const size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // The connection name ends with the crashed process's id.
  const std::string connection = argv[argc - 1];
  const std::string pid = connection.substr(connection.rfind('_') + 1);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string tid;
  while (tid.empty() && std::chrono::steady_clock::now() < giveUp) {
    std::ifstream("exiting") >> tid;
    if (tid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (char state = stateOf(pid, tid); state == 'R' && std::chrono::steady_clock::now() < giveUp;
       state = stateOf(pid, tid)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string self = argv[0];
  const std::string writer = self.substr(0, self.rfind('/') + 1) + "vrdump";
  argv[0] = const_cast<char*>("vrdump");
  execv(writer.c_str(), argv);
  return 3;
}
