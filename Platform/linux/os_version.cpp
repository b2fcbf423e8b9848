/*
 * Gathers the distribution name, kernel release and machine architecture. GetOsVersion reads the
 * os-release text, ParseOsReleaseName picks a display name from it, and uname supplies the rest. A
 * standard exception ends the lookup early and whatever was filled in by then is returned.
 */
#include "Platform/os_version.h"

#include <sys/utsname.h>

#include <map>
#include <sstream>

#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"
#include "Platform/utf8.h"

namespace vantorix::platform {
namespace {

// KEY=value, KEY="value" or KEY='value' (shell-style quoting of os-release).
std::map<std::string, std::string> ParseAssignments(std::string_view text) {
  std::map<std::string, std::string> values;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // The first '=' splits the line, so a value may hold more of them.
    const std::size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    std::string value = linux_backend::Trim(line.substr(equals + 1));
    // The size check keeps a lone quote from counting as both its own opening and closing mark.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
      std::string unescaped;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash is dropped and the character after it kept as is, so a\"b becomes a"b; one
        // at the very end stays.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        unescaped.push_back(value[i]);
      }
      value = unescaped;
    }
    // A repeated key keeps its last value.
    values[linux_backend::Trim(line.substr(0, equals))] = value;
  }
  return values;
}

}  // namespace

std::string ParseOsReleaseName(std::string_view text) {
  const auto values = ParseAssignments(text);
  const auto get = [&](const char* key) {
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  };
  std::string name = get("PRETTY_NAME");
  if (name.empty()) {
    // Without PRETTY_NAME, a NAME of Foo and a VERSION_ID of 12 give "Foo 12".
    name = get("NAME");
    const std::string version = get("VERSION_ID");
    if (!name.empty() && !version.empty()) name += " " + version;
  }
  return SanitizeUtf8(name);
}

OsVersion GetOsVersion() {
  OsVersion version;
  try {
    std::optional<std::string> text = linux_backend::ReadFileText(SysPath("etc/os-release"), 64 * 1024);
    // The second path is tried when the first gives no text, not when its text lacks a name.
    if (!text) text = linux_backend::ReadFileText(SysPath("usr/lib/os-release"), 64 * 1024);
    version.name = text ? ParseOsReleaseName(*text) : std::string();
    if (version.name.empty()) version.name = "Linux";
    struct utsname uts {};
    if (::uname(&uts) == 0) {
      version.build = SanitizeUtf8(uts.release);
      version.architecture = SanitizeUtf8(uts.machine);
    }
  } catch (const std::exception&) {
  }
  return version;
}

}  // namespace vantorix::platform
