#pragma once
// The lines of a replay file, plain or gzip-compressed (zlib tells them
// apart), so recorded traces can be kept compressed.

#include <filesystem>
#include <string>

#include <zlib.h>

namespace Vantorix::CHE::replay {

class ReplayInput {
 public:
  explicit ReplayInput(const std::filesystem::path& file);
  ~ReplayInput();
  ReplayInput(const ReplayInput&) = delete;
  ReplayInput& operator=(const ReplayInput&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  // The next line without its "\n"; false at the end or on a read error
  // (Failed() tells which).
  bool ReadLine(std::string& line);
  bool Failed() const { return failed_; }

 private:
  gzFile file_ = nullptr;
  bool failed_ = false;
};

// The whole (decompressed) text of a replay file; empty when it cannot be read.
std::string ReadReplayText(const std::filesystem::path& file);

}  // namespace Vantorix::CHE::replay
