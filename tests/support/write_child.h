#pragma once
// The db_write_child program (tests/database/db_write_child_main.cpp) with its
// standard output on a pipe: a test reads what it reports, then kills it in
// mid-work. The child inherits our environment, so it writes below the test's
// platform root.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/build_paths.h"

extern char** environ;

namespace vantorix::testing {

inline std::string WriteChildProgram() { return std::string(VANTORIX_TEST_BIN_DIR) + "/db_write_child"; }

class WriteChild {
 public:
  explicit WriteChild(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    args.insert(args.begin(), WriteChildProgram());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    from_child_ = out[0];
  }
  ~WriteChild() {
    Kill();
    if (from_child_ >= 0) ::close(from_child_);
  }
  WriteChild(const WriteChild&) = delete;
  WriteChild& operator=(const WriteChild&) = delete;

  bool Started() const { return pid_ > 0; }
  const std::string& Output() const { return output_; }

  // Reads until done(output) holds, the output ends, or the time is up.
  template <typename Done>
  void ReadUntil(Done done, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done(output_) && std::chrono::steady_clock::now() < deadline && ReadSome()) {
    }
  }

  // SIGKILL and reap; what it printed before it died is read as well. The
  // wait status (0 when it was not running).
  int Kill() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    while (ReadSome()) {
    }
    return status;
  }

 private:
  bool ReadSome() {
    char buffer[4096];
    const ssize_t n = from_child_ < 0 ? -1 : ::read(from_child_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int from_child_ = -1;
  std::string output_;
};

}  // namespace vantorix::testing
