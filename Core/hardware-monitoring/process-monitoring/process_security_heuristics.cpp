/*
 * Gives a process record its security status from text tests on its name and path, backed by a
 * checker that works in the background. AnalyzeProcessSecurity reduces the path to a check key and
 * takes the checker's verdict if one is cached for that key. Otherwise the tests run in a fixed
 * order and the first hit supplies the reason, queues the key and leaves the record "CHECKING"
 * until a later call finds the verdict. The tests themselves share only constant tables.
 */
#include "Core/hardware-monitoring/process-monitoring/process_security_heuristics.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "Core/hardware-monitoring/process-monitoring/process_naming.h"
#include "Core/hardware-monitoring/process-monitoring/process_security_checker.h"
#include "Platform/ascii_text.h"

namespace vantorix::hardware {
namespace {

using platform::EqualsIgnoringCase;
using platform::ToLowerAscii;

constexpr std::string_view kTempReason = "Running from temporary folder - commonly used by malware";

// The slashes on both sides of a fragment make it match whole folder names at any depth:
// "/home/u/tmp/x" contains "/tmp/", "/tmpfiles/x" does not. New fragments must be lower case with
// '/' separators, or they can never match the prepared key.
struct FolderRule {
  std::string_view fragment;  // compared with the lower-cased key, separators as '/'
  std::string_view reason;
};

// Paths are compared with '/' separators, so both a native path and a
// Windows-style one (a program run through a compatibility layer) match.
// /dev/shm is the other world-writable temporary folder of a Linux system.
constexpr std::array<FolderRule, 7> kRiskyFolders{{
    {"/temp/", kTempReason},
    {"/tmp/", kTempReason},
    {"/appdata/local/temp/", kTempReason},
    {"/dev/shm/", kTempReason},
    {"/downloads/", "Running from Downloads folder - potentially untrusted source"},
    {"/desktop/", "Running from Desktop - unusual for legitimate programs"},
    {"/users/public/", "Running from Public folder - potential security risk"},
}};

constexpr std::array<std::string_view, 11> kSystemNames{"svchost.exe",  "csrss.exe",   "winlogon.exe", "lsass.exe",
                                                        "services.exe", "smss.exe",    "wininit.exe",  "explorer.exe",
                                                        "taskhost.exe", "conhost.exe", "spoolsv.exe"};

// "/windows/" is needed beside the other two because explorer.exe lives directly in the Windows
// folder: "C:\Windows\explorer.exe" becomes "c:/windows/explorer.exe" before the search.
constexpr std::array<std::string_view, 3> kSystemFolders{"/system32/", "/syswow64/", "/windows/"};

constexpr std::array<std::string_view, 13> kKeywords{"cryptolocker", "ransomware", "trojan",   "keylogger", "backdoor",
                                                     "rootkit",      "virus",      "malware",  "exploit",   "payload",
                                                     "dropper",      "bot.exe",    "miner.exe"};

// The last two extensions of a name ("report.pdf.exe": "pdf", "exe"), as
// written; false when the name has fewer than two dots. Looked at on every
// record of every view rebuild, so plain scanning, no pattern engine.
bool LastTwoExtensions(std::string_view name, std::string_view& inner, std::string_view& outer) {
  const auto last = name.rfind('.');
  // A dot at position 0 has nothing before it, and last - 1 would wrap round to npos and make the
  // second rfind search the whole name again.
  if (last == std::string_view::npos || last == 0) return false;
  const auto before = name.rfind('.', last - 1);
  if (before == std::string_view::npos) return false;
  inner = name.substr(before + 1, last - before - 1);
  outer = name.substr(last + 1);
  return true;
}

template <std::size_t N>
bool OneOf(std::string_view text, const std::array<std::string_view, N>& lower_words) {
  return std::any_of(lower_words.begin(), lower_words.end(),
                     [&](std::string_view word) { return EqualsIgnoringCase(text, word); });
}

bool AsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr std::array<std::string_view, 11> kRunnableExtensions{"exe", "scr", "bat", "cmd", "com", "pif",
                                                               "msi", "vbs", "js",  "jar", "dll"};
constexpr std::array<std::string_view, 6> kProgramExtensions{"exe", "scr", "bat", "cmd", "com", "pif"};
constexpr std::array<std::string_view, 17> kDocumentExtensions{"pdf",  "doc", "docx", "xls", "xlsx", "jpg",
                                                               "jpeg", "png", "gif",  "txt", "mp3",  "mp4",
                                                               "avi",  "zip", "rar",  "ppt", "pptx"};

// A runnable file behind a second extension of two to five letters ("x.pdf.exe").
bool HasDoubleExtension(std::string_view inner, std::string_view outer) {
  // The letters-only rule keeps version numbers from firing: "tool.v2.exe" has the inner part "v2"
  // and "lib.1.dll" has "1", so neither counts as a double extension.
  return inner.size() >= 2 && inner.size() <= 5 && std::all_of(inner.begin(), inner.end(), AsciiLetter) &&
         OneOf(outer, kRunnableExtensions);
}

// A program behind a document's extension ("song.mp3.exe").
bool IsDisguisedDocument(std::string_view inner, std::string_view outer) {
  // Called after HasDoubleExtension has said no. The program extensions are all runnable ones too,
  // and the all-letter document extensions have three or four letters, so in practice "mp3" and
  // "mp4", which contain a digit, are what is caught here; "x.pdf.exe" has already been reported
  // as a double extension.
  return OneOf(inner, kDocumentExtensions) && OneOf(outer, kProgramExtensions);
}

}  // namespace

std::string SecurityCheckKey(const std::string& name, const std::string& executable_path) {
  // A substring test, so a name that carries the suspicious mark in front still counts as a
  // service host.
  if (name.find("svchost.exe") == std::string::npos) return executable_path;
  const auto separator = executable_path.find(": ");
  if (separator == std::string::npos) return executable_path;
  const auto start = separator + 2;
  const auto line_end = executable_path.find('\n');
  // A line feed before the separator does not end the path, so the rest of the text is taken. In
  // "host: /a/b.dll", a line feed, then "x: /c", the separator is at 4, the start at 6 and the
  // line feed at 14, which gives the 8 characters "/a/b.dll".
  if (line_end == std::string::npos || line_end < separator) return executable_path.substr(start);
  return executable_path.substr(start, line_end - start);
}

std::string FirstSecurityHeuristicReason(const std::string& name, const std::string& key) {
  // The name's mark for a misplaced service host is no part of the name.
  const std::string_view plain_name = UnmarkedName(name);
  const std::string lower_name = ToLowerAscii(plain_name);
  std::string folder_key = ToLowerAscii(key);
  std::replace(folder_key.begin(), folder_key.end(), '\\', '/');

  std::string_view inner;
  std::string_view outer;
  if (LastTwoExtensions(plain_name, inner, outer)) {
    if (HasDoubleExtension(inner, outer)) {
      return lower_name.find(".net.exe") != std::string::npos
                 ? "Suspicious .NET.EXE double extension - common malware pattern"
                 : "Double file extension detected - common malware disguise";
    }
    if (IsDisguisedDocument(inner, outer)) {
      // inner is a view into name as written, so the text keeps its case: "song.MP3.exe" is
      // reported as "MP3".
      return "Executable disguised as " + std::string(inner) + " file - likely malware";
    }
  }
  // The table's order decides the reason when several folders match: "/tmp/downloads/x" is
  // reported as temporary, not as a download.
  for (const auto& rule : kRiskyFolders) {
    if (folder_key.find(rule.fragment) != std::string::npos) return std::string(rule.reason);
  }
  if (std::find(kSystemNames.begin(), kSystemNames.end(), lower_name) != kSystemNames.end()) {
    if (key.empty()) return {};  // nothing to place: safe, no further test
    const bool in_system_folder = std::any_of(kSystemFolders.begin(), kSystemFolders.end(), [&](auto folder) {
      return folder_key.find(folder) != std::string::npos;
    });
    if (!in_system_folder) return "CRITICAL: System process running from non-system location!";
  }
  // A system name found in a system folder still comes through here. The keyword may stand
  // anywhere in the name, and the first in table order is the one reported.
  for (std::string_view keyword : kKeywords) {
    if (lower_name.find(keyword) != std::string::npos) {
      return "Process name contains suspicious keyword: " + std::string(keyword);
    }
  }
  return {};
}

void AnalyzeProcessSecurity(std::uint32_t pid, const std::string& name, const std::string& executable_path,
                            std::string& security_status, std::string& security_reason,
                            ProcessSecurityChecker* checker) {
  const std::string key = SecurityCheckKey(name, executable_path);
  // IsCached also says no when the file has changed since its check, so a replaced program goes
  // through the tests again and can be queued anew. The lookup must use the same key as Enqueue,
  // because verdicts are stored under the queued path.
  if (checker != nullptr && !key.empty() && checker->IsCached(key)) {
    security_status = checker->GetVerdict(key);
    return;
  }
  std::string reason = FirstSecurityHeuristicReason(name, key);
  if (reason.empty()) {
    security_status = "SAFE";
    return;
  }
  security_reason = reason;
  // Repeating this at each refresh is cheap: Enqueue ignores a path that is already pending, and
  // one turned away by a full queue gets another chance on the next call.
  if (checker != nullptr) checker->Enqueue(pid, name, key, reason);
  security_status = "CHECKING";
}

}  // namespace vantorix::hardware
