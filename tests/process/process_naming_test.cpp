/*
 * Checks how a process's comm and executable path become the name shown for it. NameFromParts puts
 * a mark before a svchost.exe whose path lies outside the system folders, and UnmarkedName takes
 * that mark off again. The last test passes a marked name on to the security heuristics, which
 * must still recognise it.
 */
#include "Core/hardware-monitoring/process-monitoring/process_naming.h"

#include <string>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/process-monitoring/process_security_heuristics.h"

namespace vantorix::hardware {
namespace {

TEST(ProcessNaming, AServiceHostOutsideTheSystemFoldersIsMarkedInItsName) {
  struct Case {
    const char* comm;
    const char* exe;
    const char* name;
  } cases[] = {
      {"svchost.exe", "/home/x/.wine/drive_c/users/x/svchost.exe", "?????? SUSPICIOUS: svchost.exe"},
      {"svchost.exe", "C:\\Users\\x\\svchost.exe", "?????? SUSPICIOUS: svchost.exe"},
      {"SvcHost.EXE", "/opt/SvcHost.EXE", "?????? SUSPICIOUS: SvcHost.EXE"},
      {"svchost.exe", "/home/x/.wine/drive_c/windows/system32/svchost.exe", "svchost.exe"},
      {"svchost.exe", "C:\\WINDOWS\\SysWOW64\\SVCHOST.EXE", "svchost.exe"},
      {"svchost.exe", "/srv/System32/svchost.exe", "svchost.exe"},
      {"svchost.exe", "", "svchost.exe"},  // no path read: not tested
      {"bash", "/tmp/bash", "bash"},       // only the service host is named so
  };
  // Letter case and slash style must not sway the folder test, yet both strings keep the spelling
  // they came with: SvcHost.EXE stays so behind the mark.
  for (const Case& c : cases) {
    EXPECT_EQ(NameFromParts(c.comm, c.exe, "").name, c.name) << c.exe;
    EXPECT_EQ(NameFromParts(c.comm, c.exe, "").executable_path, c.exe) << c.exe;
  }
  EXPECT_EQ(UnmarkedName("?????? SUSPICIOUS: svchost.exe"), "svchost.exe");
  EXPECT_EQ(UnmarkedName("svchost.exe"), "svchost.exe");
}

TEST(ProcessNaming, TheMarkLeavesTheSecurityTestsOnTheNameItself) {
  const std::string path = "/home/x/.wine/drive_c/users/x/svchost.exe";
  // The name carries the mark here, so the reason below is found only if the heuristic looks past
  // it.
  const ProcessNaming naming = NameFromParts("svchost.exe", path, "");
  EXPECT_EQ(FirstSecurityHeuristicReason(naming.name, path),
            "CRITICAL: System process running from non-system location!");
}

}  // namespace
}  // namespace vantorix::hardware
