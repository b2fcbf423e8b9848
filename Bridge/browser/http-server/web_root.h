#pragma once
// Maps a request path into the web root without ever leaving it: a path with
// a NUL, a control byte or a backslash is refused, ".." may not climb above
// the root, and the result with every link resolved must still lie inside the
// root with its links resolved, compared component by component. Only
// regular files count as found.

#include <filesystem>
#include <string_view>

namespace vantorix::service {

struct WebPath {
  enum class Kind {
    kRefused,  // outside the root, or bytes no file name of the root holds
    kMissing,  // inside the root, but no regular file (nothing, or a folder)
    kFile,
  };
  Kind kind = Kind::kMissing;
  std::filesystem::path file;  // the file's canonical path, for kFile
};

// request_path: decoded once, '/'-separated ("/assets/index.js").
WebPath ResolveWebPath(const std::filesystem::path& root, std::string_view request_path);

}  // namespace vantorix::service
