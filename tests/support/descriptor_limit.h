#pragma once
// Running out of descriptors on purpose. The limit and the descriptors belong
// to the whole process: use these in a child (a death test), never in the
// test process itself.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace vantorix::testing {

// Lowers the soft limit on open descriptors (the hard limit stays).
inline bool LowerDescriptorLimit(rlim_t soft) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = soft;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Holds every free descriptor while it lives, so the next open fails with EMFILE.
class DescriptorHog {
 public:
  DescriptorHog() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
  }
  ~DescriptorHog() {
    for (const int fd : fds_) ::close(fd);
  }
  DescriptorHog(const DescriptorHog&) = delete;
  DescriptorHog& operator=(const DescriptorHog&) = delete;
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

}  // namespace vantorix::testing
