/*
 * Reads text line by line through zlib, owning the handle from construction to destruction and
 * remembering whether a read failed.
 */
#include "tests/tools/che-replay/replay_input.h"

#include <cstring>

namespace Vantorix::CHE::replay {

ReplayInput::ReplayInput(const std::filesystem::path& file) : file_(gzopen(file.c_str(), "rb")) {}

ReplayInput::~ReplayInput() {
  if (file_ != nullptr) gzclose(file_);
}

bool ReplayInput::ReadLine(std::string& line) {
  line.clear();
  if (file_ == nullptr) return false;
  char buffer[8192];
  // A line longer than the 8191 characters that fit arrives in pieces, which are joined until one
  // ends in a newline.
  while (gzgets(file_, buffer, sizeof buffer) != nullptr) {
    const std::size_t length = std::strlen(buffer);
    if (length > 0 && buffer[length - 1] == '\n') {
      line.append(buffer, length - 1);
      return true;
    }
    line.append(buffer, length);
  }
  int code = Z_OK;
  gzerror(file_, &code);
  failed_ = code != Z_OK && code != Z_STREAM_END;
  // A last line without a newline still counts, unless reading failed.
  return !failed_ && !line.empty();
}

std::string ReadReplayText(const std::filesystem::path& file) {
  ReplayInput in(file);
  std::string text;
  std::string line;
  while (in.ReadLine(line)) text += line + "\n";
  return text;
}

}  // namespace Vantorix::CHE::replay
