#include "Platform/process_behavior.h"

#include <unistd.h>

#include <charconv>
#include <system_error>

#include "Platform/paths.h"
#include "Platform/safe_file.h"

namespace vantorix::platform {
namespace {

constexpr std::uint64_t kMaxProcFileBytes = 64 * 1024;

std::string ProcPath(std::uint32_t pid, const char* leaf) {
  return "proc/" + std::to_string(pid) + "/" + leaf;
}

}  // namespace

std::optional<ProcessBehaviorFacts> ReadProcessBehaviorFacts(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto stat = ReadRegularFileText(SysPath(ProcPath(pid, "stat")), kMaxProcFileBytes);
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ..." and comm may itself hold ") ".
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 2);
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(space + 1);  // past the state letter
  std::uint32_t ppid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  if (ec != std::errc()) return std::nullopt;

  ProcessBehaviorFacts facts;
  facts.parent_pid = ppid;
  if (ppid != 0) {
    if (auto comm = ReadRegularFileText(SysPath(ProcPath(ppid, "comm")), kMaxProcFileBytes)) {
      while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\r')) comm->pop_back();
      facts.parent_name = std::move(*comm);
    }
    facts.parent_is_self = ppid == static_cast<std::uint32_t>(::getpid());
  }
  std::error_code error;
  std::filesystem::directory_iterator it(SysPath(ProcPath(pid, "fd")), error), last;
  for (; !error && it != last; it.increment(error)) ++facts.open_handle_count;
  return facts;
}

}  // namespace vantorix::platform
