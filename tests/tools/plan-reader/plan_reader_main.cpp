// plan-reader: stands in for the updater in the hand-off tests. Started with
// the updater's arguments; its behaviour comes from "<its own path>.mode":
//   read   (default) reads descriptor 3 to its end into "<path>.plan" and
//          lists its open descriptors into "<path>.fds", one per line
//   close  closes descriptor 3 unread, then waits to be ended
//   never  never reads, and waits to be ended
//   hold   as read, then waits to be ended (holding what it inherited)

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "Platform/paths.h"

int main() {
  const std::string self = vantorix::platform::ExecutablePath().string();
  std::ofstream(self + ".pid") << ::getpid() << "\n";
  std::string mode = "read";
  std::ifstream(self + ".mode") >> mode;
  if (mode == "close") {
    ::close(3);
    std::ofstream(self + ".closed") << "closed\n";
  }
  if (mode != "read" && mode != "hold") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::set<int> open;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const int fd = std::stoi(name);
      if (fd != own) open.insert(fd);
    }
    ::closedir(folder);
  }
  std::string plan;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(3, buffer, sizeof buffer);
    if (n <= 0) break;
    plan.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::ofstream fds(self + ".fds.tmp");
    for (const int fd : open) fds << fd << "\n";
  }
  std::ofstream(self + ".plan.tmp", std::ios::binary) << plan;
  std::rename((self + ".fds.tmp").c_str(), (self + ".fds").c_str());
  std::rename((self + ".plan.tmp").c_str(), (self + ".plan").c_str());
  if (mode == "hold") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return 0;
}
