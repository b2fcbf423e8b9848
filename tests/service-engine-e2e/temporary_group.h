#pragma once
// A local group for a test's lifetime, made and removed with the system's
// own tools (the end-to-end suites run as root): the administrator group of
// the access tests.

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/process_runner.h"

namespace vantorix::testing {

class TemporaryGroup {
 public:
  TemporaryGroup() : name_("vxadm" + std::to_string(::getpid())) {
    (void)Run({"groupdel", name_});  // a leftover of an aborted run
    created_ = Run({"groupadd", name_}) == 0;
  }
  ~TemporaryGroup() {
    if (created_) (void)Run({"groupdel", name_});
  }
  TemporaryGroup(const TemporaryGroup&) = delete;
  TemporaryGroup& operator=(const TemporaryGroup&) = delete;

  bool Created() const { return created_; }
  bool AddMember(const std::string& account) { return Run({"gpasswd", "-a", account, name_}) == 0; }
  const std::string& Name() const { return name_; }

 private:
  static int Run(const std::vector<std::string>& argv) {
    platform::ProcessRunOptions options;
    options.time_limit = std::chrono::seconds(30);
    return platform::RunProcess(argv, options).exit_code;
  }

  std::string name_;
  bool created_ = false;
};

}  // namespace vantorix::testing
