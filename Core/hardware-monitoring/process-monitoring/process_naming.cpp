/*
 * Builds a process's name and path from the kernel's comm, the exe link and the first command-line
 * argument. NameProcess does the reading and hands plain strings to NameFromParts, which picks the
 * name and marks a misplaced service host; NameProcess then makes both results valid UTF-8.
 * UnmarkedName takes the mark off again for code that compares names. The functions keep no state
 * between calls.
 */
#include "Core/hardware-monitoring/process-monitoring/process_naming.h"

#include "Platform/utf8.h"

namespace vantorix::hardware {
namespace {

constexpr std::size_t kCommLength = 15;  // TASK_COMM_LEN - 1

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Zero parts are left out, but zero seconds alone gives "0s". 3930 is 1 h with 330 s left, so "1h
// 5m 30s"; 3605 gives "1h 5s".
std::string RunningTimeText(std::uint64_t seconds) {
  const std::uint64_t h = seconds / 3600;
  const std::uint64_t m = seconds % 3600 / 60;
  const std::uint64_t r = seconds % 60;
  std::string text;
  if (h > 0) {
    text = std::to_string(h) + "h";
    if (m > 0) text += " " + std::to_string(m) + "m";
    if (r > 0) text += " " + std::to_string(r) + "s";
  } else if (m > 0) {
    text = std::to_string(m) + "m";
    if (r > 0) text += " " + std::to_string(r) + "s";
  } else {
    text = std::to_string(r) + "s";
  }
  return text;
}

// A service host outside the folders it is installed in.
bool MisplacedServiceHost(const std::string& name, const std::string& exe) {
  std::string lower_name = name;
  std::string lower_path = exe;
  for (std::string* text : {&lower_name, &lower_path}) {
    for (char& c : *text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c == '\\') c = '/';
    }
  }
  if (lower_name != "svchost.exe") return false;
  return lower_path.find("/system32/svchost.exe") == std::string::npos &&
         lower_path.find("/syswow64/svchost.exe") == std::string::npos;
}

}  // namespace

std::string_view UnmarkedName(std::string_view name) {
  if (name.starts_with(kSuspiciousNamePrefix)) name.remove_prefix(kSuspiciousNamePrefix.size());
  return name;
}

ProcessNaming NameFromParts(const std::string& comm, const std::string& exe, const std::string& argv0) {
  ProcessNaming naming;
  naming.name = comm;
  if (!exe.empty()) {
    naming.executable_path = exe;
    std::string file = BaseName(exe);
    // An executable replaced or removed while running reads "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    // The strict size test keeps a file named just " (deleted)" from becoming empty. Only the name
    // loses the suffix; executable_path keeps the link's text.
    if (file.size() > kDeleted.size() && file.compare(file.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      file.resize(file.size() - kDeleted.size());
    }
    // A process can set its own comm, so the file name replaces it only when it begins with comm.
    // An empty comm is a prefix of any name and must be kept out.
    if (!comm.empty() && file.starts_with(comm)) naming.name = file;
    if (MisplacedServiceHost(naming.name, exe)) naming.name = std::string(kSuspiciousNamePrefix) + naming.name;
    return naming;
  }
  // Only a comm of the full 15 bytes can have been cut; a shorter one is already whole.
  if (comm.size() == kCommLength && !argv0.empty()) {
    const std::string file = BaseName(argv0);
    if (!comm.empty() && file.starts_with(comm)) naming.name = file;
  }
  return naming;
}

ProcessNaming NameProcess(const platform::ProcessHandle& handle, const platform::ProcStat& stat) {
  const std::string exe = handle.ReadLink("exe").value_or("");
  std::string argv0;
  // Matches the condition in NameFromParts, so cmdline is read only when its first argument can be
  // used.
  if (exe.empty() && stat.comm.size() == kCommLength) {
    auto args = handle.ReadCmdline();
    if (!args.empty()) argv0 = std::move(args.front());
  }
  // Names and paths are the kernel's bytes; they enter every message and JSON
  // document as UTF-8, so invalid sequences become U+FFFD here, once.
  ProcessNaming naming = NameFromParts(stat.comm, exe, argv0);
  naming.name = platform::SanitizeUtf8(naming.name);
  naming.executable_path = platform::SanitizeUtf8(naming.executable_path);
  return naming;
}

std::string StripExeSuffix(const std::string& name) {
  if (name.size() >= 5 && name.compare(name.size() - 4, 4, ".exe") == 0) return name.substr(0, name.size() - 4);
  return name;
}

std::string GpuEngineText(const std::string& engine_name, std::uint64_t running_time_100ns) {
  const std::uint64_t seconds = running_time_100ns / 10'000'000;
  // Both bounds are inclusive: 10,000,000 units make 1 s, and 31,536,000 s are 365 days.
  if (engine_name.empty() || running_time_100ns == 0 || seconds < 1 || seconds > 31'536'000) return engine_name;
  return engine_name + " / " + RunningTimeText(seconds);
}

}  // namespace vantorix::hardware
