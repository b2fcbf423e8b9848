#pragma once
// Reader of the dpkg database below the system root (var/lib/dpkg): the
// status file and the per-package file lists and checksums in info/.
// Parsers are pure; readers go through the safe file reader. Thread-safe,
// never throws.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

struct DpkgPackage {
  std::string name;                     // Package
  std::string architecture;             // Architecture (may be empty)
  std::string version;                  // Version
  std::string maintainer;               // Maintainer
  std::string status;                   // Status, e.g. "install ok installed"
  std::int64_t installed_size_kib = 0;  // Installed-Size; 0 when absent
  bool installed = false;               // the package's files are on disk (status word)
};

struct DpkgStatus {
  std::vector<DpkgPackage> packages;  // in file order, every stanza that parsed
  std::size_t malformed_stanzas = 0;  // skipped stanzas
};

// Parses the text of a status file. A malformed stanza (no Package field, a
// line that is neither "Field: value" nor a continuation, a non-numeric
// Installed-Size) is skipped and counted; the parse goes on with the next.
DpkgStatus ParseDpkgStatus(std::string_view text);

// Reads var/lib/dpkg/status; nullopt when it cannot be read.
std::optional<DpkgStatus> ReadDpkgStatus();

// The package that lists a file, and the file's checksum entry.
struct DpkgFileOwner {
  std::string package;      // package name without ":arch"
  std::string info_name;    // the info file stem ("libc6:amd64")
  std::string listed_path;  // the path as the package lists it (may be the /usr-merged alias)
  std::string md5_hex;      // from <info_name>.md5sums; empty when there is no entry
};

// The checksum a package's md5sums text ("<md5 hex>  <path without the
// leading slash>" lines) gives for relative_path; nullopt when no line names it.
std::optional<std::string> FindMd5sumsEntry(std::string_view md5sums, std::string_view relative_path);

// absolute_path is a path in the system root's namespace ("/usr/bin/ls").
// /usr-merged aliases (/bin <-> /usr/bin, /sbin, /lib...) are tried too.
std::optional<DpkgFileOwner> FindDpkgFileOwner(std::string_view absolute_path);

// The installed package that lists the file at absolute_path (the listing's
// ":arch" matched), with the listing entry when owner is given; nullopt when
// no installed package lists it or the database cannot be read.
std::optional<DpkgPackage> FindOwningPackage(std::string_view absolute_path, DpkgFileOwner* owner = nullptr);

// Whether the file at absolute_path (opened below the system root) is listed by an
// installed package and matches that package's md5sums entry; the publisher is the
// package's Maintainer. keep_going is asked between blocks while hashing; when it
// answers false the check gives up (nullopt).
struct PackageProvenance {
  bool listed = false;            // owned by an installed package
  bool checksum_matches = false;  // content equals the package's md5sums entry
  std::string package;
  std::string version;
  std::string maintainer;
};
std::optional<PackageProvenance> VerifyPackageProvenance(std::string_view absolute_path,
                                                         const std::function<bool()>& keep_going);

}  // namespace vantorix::platform
