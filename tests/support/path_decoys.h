#pragma once
// Programs that stand in for real ones (tar, gzip, ...) in a folder of their
// own, put first on PATH for the object's life, as tool folders of an
// account's home are on a console's PATH. Each decoy only records that it ran
// ("<name>.ran" beside it) and fails, so a caller that found it through PATH
// shows both in the record and in its own failure.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace vantorix::testing {

class PathDecoys {
 public:
  explicit PathDecoys(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const std::filesystem::path program = folder_.path() / name;
      std::ofstream(program) << "#!/bin/sh\necho ran > \"$0.ran\"\nexit 97\n";
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    if (const char* path = ::getenv("PATH")) saved_ = path;
    const std::string path = folder_.path().string() + (saved_ ? ":" + *saved_ : std::string());
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathDecoys() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  PathDecoys(const PathDecoys&) = delete;
  PathDecoys& operator=(const PathDecoys&) = delete;

  bool Ran(const std::string& name) const { return std::filesystem::exists(folder_.path() / (name + ".ran")); }
  const std::filesystem::path& Folder() const { return folder_.path(); }

 private:
  TempFolder folder_;
  std::optional<std::string> saved_;
};

}  // namespace vantorix::testing
