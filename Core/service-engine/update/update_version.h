#pragma once
// The version rule of update plans: which of two version texts is newer.
// Major, minor and patch compare as numbers; with those equal, the builds
// (after '+') decide when the cores (before '+') are the same text, and the
// cores compare as strings of unsigned bytes (a longer core with the other as
// its prefix is newer) when they differ. An unreadable number counts as 0.
// Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace Vantorix {

struct ParsedVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;
  std::int32_t build = 0;
  std::string text;  // the whole version text
  std::string core;  // the text before the first '+', or all of it
};

ParsedVersion ParseVersion(std::string_view text);

// True when the manifest's version is newer than the installed one.
bool IsNewerVersion(std::string_view manifest_version, std::string_view installed_version);

}  // namespace Vantorix
