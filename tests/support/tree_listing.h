#pragma once
// What a folder holds, as one line per entry below it (sorted): the relative
// path, the kind (folder, file with its bytes, link with its target) and the
// permission bits. Two listings compare equal only when nothing in the tree
// was added, removed, changed or re-moded.

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "support/temp_folder.h"

namespace vantorix::testing {

inline std::set<std::string> ListTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::set<std::string> lines;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::file_status status = it->symlink_status();
    std::string line = it->path().lexically_relative(root).string() + " " +
                       std::to_string(static_cast<unsigned>(status.permissions() & fs::perms::mask)) + " ";
    if (fs::is_symlink(status)) {
      line += "link " + fs::read_symlink(it->path(), error).string();
    } else if (fs::is_directory(status)) {
      line += "folder";
    } else {
      line += "file " + ReadFile(it->path());
    }
    lines.insert(line);
  }
  return lines;
}

}  // namespace vantorix::testing
