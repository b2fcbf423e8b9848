#include "Core/hardware-monitoring/process-monitoring/process_security_heuristics.h"

#include <algorithm>
#include <array>
#include <regex>
#include <string_view>

#include "Core/hardware-monitoring/process-monitoring/process_security_checker.h"

namespace vantorix::hardware {
namespace {

constexpr std::string_view kTempReason = "Running from temporary folder - commonly used by malware";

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

constexpr std::array<std::string_view, 11> kSystemNames{
    "svchost.exe", "csrss.exe",   "winlogon.exe", "lsass.exe",   "services.exe", "smss.exe",
    "wininit.exe", "explorer.exe", "taskhost.exe", "conhost.exe", "spoolsv.exe"};

constexpr std::array<std::string_view, 3> kSystemFolders{"/system32/", "/syswow64/", "/windows/"};

constexpr std::array<std::string_view, 13> kKeywords{
    "cryptolocker", "ransomware", "trojan",  "keylogger", "backdoor", "rootkit",  "virus",
    "malware",      "exploit",    "payload", "dropper",   "bot.exe",  "miner.exe"};

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const std::regex& DoubleExtension() {
  static const std::regex re(R"(\.[a-zA-Z]{2,5}\.(exe|scr|bat|cmd|com|pif|msi|vbs|js|jar|dll)$)",
                             std::regex::ECMAScript | std::regex::icase);
  return re;
}

const std::regex& DisguisedDocument() {
  static const std::regex re(
      R"(\.(pdf|doc|docx|xls|xlsx|jpg|jpeg|png|gif|txt|mp3|mp4|avi|zip|rar|ppt|pptx)\.(exe|scr|bat|cmd|com|pif)$)",
      std::regex::ECMAScript | std::regex::icase);
  return re;
}

}  // namespace

std::string SecurityCheckKey(const std::string& name, const std::string& executable_path) {
  if (name.find("svchost.exe") == std::string::npos) return executable_path;
  const auto separator = executable_path.find(": ");
  if (separator == std::string::npos) return executable_path;
  const auto start = separator + 2;
  const auto line_end = executable_path.find('\n');
  if (line_end == std::string::npos || line_end < separator) return executable_path.substr(start);
  return executable_path.substr(start, line_end - start);
}

std::string FirstSecurityHeuristicReason(const std::string& name, const std::string& key) {
  const std::string lower_name = AsciiLower(name);
  std::string folder_key = AsciiLower(key);
  std::replace(folder_key.begin(), folder_key.end(), '\\', '/');

  if (std::regex_search(name, DoubleExtension())) {
    return lower_name.find(".net.exe") != std::string::npos
               ? "Suspicious .NET.EXE double extension - common malware pattern"
               : "Double file extension detected - common malware disguise";
  }
  std::smatch match;
  if (std::regex_search(name, match, DisguisedDocument())) {
    return "Executable disguised as " + match[1].str() + " file - likely malware";
  }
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
  if (checker != nullptr) checker->Enqueue(pid, name, key, reason);
  security_status = "CHECKING";
}

}  // namespace vantorix::hardware
