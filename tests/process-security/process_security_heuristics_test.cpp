/*
 * Runs sample process names and paths through the process heuristics and compares the results
 * exactly. Each table row fills a fresh record, AnalyzeProcessSecurity updates it in place, and
 * both the status and the reason text must match. SecurityCheckKey is checked separately as a
 * plain function from a name and a path text to the string it returns.
 */
#include "Core/hardware-monitoring/process-monitoring/process_security_heuristics.h"

#include <gtest/gtest.h>

namespace vantorix::hardware {
namespace {

constexpr const char* kTemp = "Running from temporary folder - commonly used by malware";
constexpr const char* kDouble = "Double file extension detected - common malware disguise";

TEST(AnalyzeProcessSecurity, TestsFireInOrderWithTheirReasons) {
  struct Case {
    const char* name;
    const char* path;
    const char* status;
    // Compared whole, so rewording a message breaks its rows. The media reason repeats the
    // extension as the name spells it (mp3 or MP3), while the keyword reason is lower case:
    // TrojanHorse reports trojan. SAFE rows expect an empty reason.
    const char* reason;
  } cases[] = {
      {"report.pdf.exe", "/opt/app/report.pdf.exe", "CHECKING", kDouble},
      {"song.mp3.exe", "/opt/app/song.mp3.exe", "CHECKING", "Executable disguised as mp3 file - likely malware"},
      {"SONG.MP3.EXE", "/opt/app/SONG.MP3.EXE", "CHECKING", "Executable disguised as MP3 file - likely malware"},
      {"setup.net.exe", "/opt/setup.net.exe", "CHECKING",
       "Suspicious .NET.EXE double extension - common malware pattern"},
      {"LETTER.DOC.EXE", "/opt/LETTER.DOC.EXE", "CHECKING", kDouble},
      {"lsass.exe", "C:\\Users\\bob\\AppData\\Local\\Temp\\lsass.exe", "CHECKING", kTemp},
      {"worker", "/tmp/worker", "CHECKING", kTemp},
      {"worker", "/var/tmp/x/worker", "CHECKING", kTemp},
      {"worker", "/dev/shm/worker", "CHECKING", kTemp},
      {"tool", "/home/bob/Downloads/tool", "CHECKING", "Running from Downloads folder - potentially untrusted source"},
      {"tool", "/home/bob/Desktop/tool", "CHECKING", "Running from Desktop - unusual for legitimate programs"},
      {"tool", "C:\\Users\\Public\\tool.exe", "CHECKING", "Running from Public folder - potential security risk"},
      {"explorer.exe", "/home/bob/.wine/drive_c/windows/explorer.exe", "SAFE", ""},
      {"explorer.exe", "C:\\Windows\\explorer.exe", "SAFE", ""},
      {"explorer.exe", "D:\\Games\\explorer.exe", "CHECKING",
       "CRITICAL: System process running from non-system location!"},
      {"lsass.exe", "", "SAFE", ""},
      {"robot.exe", "/opt/robot.exe", "CHECKING", "Process name contains suspicious keyword: bot.exe"},
      {"TrojanHorse", "/usr/bin/th", "CHECKING", "Process name contains suspicious keyword: trojan"},
      {"bash", "/usr/bin/bash", "SAFE", ""},
      // Only the last two extensions count: two to five letters, then a runnable one.
      {"notes.txt.JS", "/opt/notes.txt.JS", "CHECKING", kDouble},
      {"clip.mp4.scr", "/opt/clip.mp4.scr", "CHECKING", "Executable disguised as mp4 file - likely malware"},
      {"clip.mp4.jar", "/opt/clip.mp4.jar", "SAFE", ""},
      {"x.toolong.exe", "/opt/x.toolong.exe", "SAFE", ""},
      {"a..exe", "/opt/a..exe", "SAFE", ""},
      {".exe", "/opt/.exe", "SAFE", ""},
      {"archive.tar.gz", "/opt/archive.tar.gz", "SAFE", ""},
      {"a.pdf.exe.bak", "/opt/a.pdf.exe.bak", "SAFE", ""},
  };
  for (const auto& c : cases) {
    ProcessInfo r;
    r.pid = 1;
    // Starting from SAFE means that a CHECKING result can only come from the call below.
    r.security_status = "SAFE";
    r.name = c.name;
    r.executable_path = c.path;
    AnalyzeProcessSecurity(r, nullptr);
    // Names such as worker and explorer.exe occur in several rows, so the path is needed to tell
    // which one failed.
    EXPECT_EQ(r.security_status, c.status) << c.name << " " << c.path;
    EXPECT_EQ(r.security_reason, c.reason) << c.name << " " << c.path;
  }
}

TEST(SecurityCheckKey, ServiceHostsUseTheFirstServicePath) {
  EXPECT_EQ(SecurityCheckKey("svchost.exe (A, B)", "A: C:\\x\\a.dll\nB: C:\\x\\b.dll"), "C:\\x\\a.dll");
  EXPECT_EQ(SecurityCheckKey("svchost.exe (A)", "A: C:\\x\\a.dll"), "C:\\x\\a.dll");
  // The label before the colon need not match the service in the parentheses.
  EXPECT_EQ(SecurityCheckKey("svchost.exe (A)", "Services: A, B\nnote"), "A, B");
  EXPECT_EQ(SecurityCheckKey("svchost.exe", "line\nA: b"), "b");                   // line feed before ": "
  EXPECT_EQ(SecurityCheckKey("SVCHOST.EXE (A)", "A: C:\\a.dll"), "A: C:\\a.dll");  // exact case only
  // For a name that is not a service host, the text comes back whole, label included.
  EXPECT_EQ(SecurityCheckKey("other", "A: b"), "A: b");
}

}  // namespace
}  // namespace vantorix::hardware
