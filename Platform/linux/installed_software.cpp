/*
 * Turns dpkg's status database into a list of installed programs, one entry for each package
 * marked installed. The list's readable flag is set only after the database was read, so a caller
 * can tell a failed read from a machine without packages.
 */
#include "Platform/installed_software.h"

#include <sys/stat.h>

#include <ctime>

#include "Platform/dpkg_database.h"
#include "Platform/paths.h"

namespace vantorix::platform {
namespace {

// dpkg records no install time; the package's file list is written when the
// package is unpacked, so its modification date stands in for it.
std::string InstallDate(const DpkgPackage& package) {
  // dpkg names the list file of some multi-arch packages with the architecture, as in
  // libc6:amd64.list, and that of others by the bare name, so both stems are tried.
  for (const std::string& stem : {package.name + ":" + package.architecture, package.name}) {
    struct stat st {};
    if (::stat(SysPath("var/lib/dpkg/info/" + stem + ".list").c_str(), &st) != 0) continue;
    std::tm tm{};
    const std::time_t t = st.st_mtime;
    if (gmtime_r(&t, &tm) == nullptr) return {};
    char text[16];
    // Eight digits in UTC, so the result does not depend on the machine's time zone.
    if (std::strftime(text, sizeof(text), "%Y%m%d", &tm) == 0) return {};
    return text;
  }
  return {};
}

}  // namespace

InstalledSoftwareList ListInstalledSoftware() {
  InstalledSoftwareList list;
  const auto status = ReadDpkgStatus();
  if (!status) return list;
  list.readable = true;
  list.malformed_entries = status->malformed_stanzas;
  for (const auto& package : status->packages) {
    // dpkg keeps entries for removed packages whose configuration files remain.
    if (!package.installed) continue;
    InstalledProgram program;
    program.key_name = package.name;
    program.display_name = package.name;
    program.display_version = package.version;
    program.publisher = package.maintainer;
    program.install_date = InstallDate(package);
    program.estimated_size_kib = package.installed_size_kib;
    list.programs.push_back(std::move(program));
  }
  return list;
}

}  // namespace vantorix::platform
