/*
 * Finds which Debian package installed a file and whether the file still has its packaged
 * checksum. VerifyPackageProvenance drives the chain: FindDpkgFileOwner searches the .list files
 * and takes the checksum from the matching .md5sums, FindOwningPackage joins that to an installed
 * entry of the status file, and the file is then hashed and compared. Text and files are walked
 * line by line through callbacks that return false to stop, so one stanza parser serves both.
 * Nothing is cached, so each lookup reads the database again.
 */
#include "Platform/dpkg_database.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "Platform/file_digest.h"
#include "Platform/paths.h"
#include "Platform/safe_file.h"

namespace vantorix::platform {
namespace {

constexpr std::uint64_t kMaxDatabaseFileBytes = 256ull * 1024 * 1024;
constexpr std::uint64_t kMaxPackagedFileBytes = 8ull * 1024 * 1024 * 1024;

std::string_view TrimField(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsBlank(std::string_view line) { return TrimField(line).empty(); }

// Status words whose package has its files on disk.
bool StatusMeansInstalled(std::string_view status) {
  // The state is the last word: "install ok installed" counts as installed, while "deinstall ok
  // config-files" does not.
  const auto last_space = status.find_last_of(' ');
  const std::string_view word = last_space == std::string_view::npos ? status : status.substr(last_space + 1);
  return word == "installed" || word == "triggers-pending" || word == "triggers-awaited" || word == "half-configured" ||
         word == "unpacked";
}

bool ValidPackageName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

// Collects one stanza of the status file. Line takes its lines in order and Finish closes it,
// leaving the parser ready for the next.
struct StanzaParser {
  DpkgPackage package;
  bool malformed = false;
  bool has_package = false;
  bool any_line = false;
  bool last_was_field = false;

  // The line must not be empty, since its first character is read; ParseStatusLines sends blank
  // lines to Finish instead.
  void Line(std::string_view line) {
    any_line = true;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!last_was_field) malformed = true;  // continuation without a field
      return;                                 // multi-line values (Description, Conffiles) are not kept
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      // One bad line spoils the whole stanza: Finish counts it as malformed and drops its package.
      malformed = true;
      last_was_field = false;
      return;
    }
    last_was_field = true;
    const std::string_view field = line.substr(0, colon);
    const std::string_view value = TrimField(line.substr(colon + 1));
    if (field == "Package") {
      if (!ValidPackageName(value)) malformed = true;
      package.name = std::string(value);
      has_package = true;
    } else if (field == "Version") {
      package.version = std::string(value);
    } else if (field == "Maintainer") {
      package.maintainer = std::string(value);
    } else if (field == "Architecture") {
      package.architecture = std::string(value);
    } else if (field == "Status") {
      package.status = std::string(value);
    } else if (field == "Installed-Size") {
      std::int64_t kib = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
      // The value must be a plain number, so "120 kB" is malformed, as is a negative size.
      if (ec != std::errc() || end != value.data() + value.size() || kib < 0) malformed = true;
      package.installed_size_kib = kib;
    }
  }

  void Finish(DpkgStatus& out) {
    // Repeated blank lines, or one at the end of the file, find nothing collected and are not
    // counted as malformed.
    if (!any_line) return;
    if (malformed || !has_package) {
      ++out.malformed_stanzas;
    } else {
      package.installed = StatusMeansInstalled(package.status);
      out.packages.push_back(std::move(package));
    }
    *this = StanzaParser{};
  }
};

std::string_view WithoutCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

template <typename Fn>
void ForEachLineUntil(std::string_view text, Fn&& fn) {
  // A final newline yields no extra empty line, but empty lines inside are passed on: "a\n\nb"
  // gives "a", "" and "b".
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (!fn(WithoutCarriageReturn(text.substr(pos, end - pos)))) return;
    pos = end + 1;
  }
}

// A database file's lines as ForEachLineUntil gives a text's, read line by
// line: the largest listings (a cloud SDK's, an icon theme's) hold megabytes.
template <typename Fn>
FileReadStatus ForEachFileLineUntil(const std::filesystem::path& path, Fn&& fn) {
  return ReadRegularFileLines(path, kMaxDatabaseFileBytes,
                              [&](std::string_view line) { return fn(WithoutCarriageReturn(line)); });
}

// The packages of a status file, whichever walk gives its lines: a blank
// line ends a stanza.
template <typename ForEachLine>
DpkgStatus ParseStatusLines(ForEachLine&& for_each_line) {
  DpkgStatus out;
  StanzaParser stanza;
  for_each_line([&](std::string_view line) {
    // Lines of only spaces or tabs also end a stanza, so they never reach Line as continuations.
    if (IsBlank(line)) {
      stanza.Finish(out);
    } else {
      stanza.Line(line);
    }
    return true;
  });
  // The last stanza may end with the file instead of a blank line.
  stanza.Finish(out);
  return out;
}

// The checksum of one md5sums line ("<32 hex digits>  <path without the
// leading slash>") when it names relative_path.
std::optional<std::string> Md5sumsLineEntry(std::string_view line, std::string_view relative_path) {
  // The first double space is the separator, so a path that itself contains double spaces stays
  // whole.
  const auto gap = line.find("  ");
  if (gap == std::string_view::npos || line.substr(gap + 2) != relative_path) return std::nullopt;
  return std::string(TrimField(line.substr(0, gap)));
}

// The path itself first, then its /usr-merged twin.
std::vector<std::string> PathAliases(std::string_view path) {
  std::vector<std::string> aliases{std::string(path)};
  // The closing slash keeps "/lib/" from matching "/lib64/", so a path gets at most one twin:
  // "/bin/ls" adds "/usr/bin/ls", and "/usr/lib/x" adds "/lib/x".
  static constexpr std::string_view kMerged[] = {"/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"};
  for (std::string_view dir : kMerged) {
    if (path.starts_with(dir)) {
      aliases.push_back("/usr" + std::string(path));
    } else if (path.starts_with("/usr") && path.substr(4).starts_with(dir)) {
      aliases.emplace_back(path.substr(4));
    }
  }
  return aliases;
}

}  // namespace

DpkgStatus ParseDpkgStatus(std::string_view text) {
  return ParseStatusLines([&](auto&& fn) { ForEachLineUntil(text, fn); });
}

std::optional<DpkgStatus> ReadDpkgStatus() {
  // Starts as a failure and is overwritten by the walk, which runs inside ParseStatusLines.
  FileReadStatus read = FileReadStatus::kReadFailed;
  DpkgStatus status =
      ParseStatusLines([&](auto&& fn) { read = ForEachFileLineUntil(SysPath("var/lib/dpkg/status"), fn); });
  // A partly read file gives nullopt, because a shortened package list would make installed
  // packages look absent.
  if (read != FileReadStatus::kComplete) return std::nullopt;
  return status;
}

std::optional<std::string> FindMd5sumsEntry(std::string_view md5sums, std::string_view relative_path) {
  std::optional<std::string> md5;
  ForEachLineUntil(md5sums, [&](std::string_view line) {
    md5 = Md5sumsLineEntry(line, relative_path);
    // Goes on while nothing has matched, so the first matching line supplies the checksum.
    return !md5;
  });
  return md5;
}

std::optional<DpkgFileOwner> FindDpkgFileOwner(std::string_view absolute_path) {
  // Listings hold absolute paths, and the leading slash is also what substr(1) removes below.
  if (absolute_path.empty() || absolute_path.front() != '/') return std::nullopt;
  const auto aliases = PathAliases(absolute_path);
  const auto info_dir = SysPath("var/lib/dpkg/info");
  std::error_code ec;
  std::filesystem::directory_iterator it(info_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry_path = it->path();
    // The folder also holds checksums and maintainer scripts for the same packages.
    if (entry_path.extension() != ".list") continue;
    std::string listed;
    ForEachFileLineUntil(entry_path, [&](std::string_view line) {
      for (const auto& alias : aliases) {
        if (line == alias) {
          // Keeps the spelling the package uses, which may be the twin of the path asked for; the
          // .md5sums file has to be searched under that spelling.
          listed = alias;
          return false;
        }
      }
      return true;
    });
    if (listed.empty()) continue;

    DpkgFileOwner owner;
    owner.info_name = entry_path.stem().string();
    // The file name may carry an architecture: "libc6:amd64.list" gives info_name "libc6:amd64"
    // and package "libc6".
    owner.package = owner.info_name.substr(0, owner.info_name.find(':'));
    owner.listed_path = listed;
    auto sums_path = entry_path;
    sums_path.replace_extension(".md5sums");
    const std::string_view relative = std::string_view(listed).substr(1);
    // A missing checksum file or entry is not an error; md5_hex stays empty and the owner is still
    // returned.
    ForEachFileLineUntil(sums_path, [&](std::string_view line) {
      if (auto md5 = Md5sumsLineEntry(line, relative)) {
        owner.md5_hex = std::move(*md5);
        return false;
      }
      return true;
    });
    return owner;
  }
  return std::nullopt;
}

// Joins the file's owner to its entry in the status file. owner_out may be null and is written
// only when a package is returned.
std::optional<DpkgPackage> FindOwningPackage(std::string_view absolute_path, DpkgFileOwner* owner_out) {
  const auto owner = FindDpkgFileOwner(absolute_path);
  if (!owner) return std::nullopt;
  const auto status = ReadDpkgStatus();
  if (!status) return std::nullopt;
  const auto arch_pos = owner->info_name.find(':');
  const std::string arch = arch_pos == std::string::npos ? std::string() : owner->info_name.substr(arch_pos + 1);
  for (const auto& p : status->packages) {
    // Several architectures of one package can be installed side by side, so an architecture in
    // the listing's name must match; without one, the name alone decides.
    if (p.name == owner->package && p.installed && (arch.empty() || p.architecture == arch)) {
      if (owner_out != nullptr) *owner_out = *owner;
      return p;
    }
  }
  return std::nullopt;
}

// Returns nullopt only when keep_going stopped the hashing. A file with no owner, or a status file
// that cannot be read, gives a result without listed set.
std::optional<PackageProvenance> VerifyPackageProvenance(std::string_view absolute_path,
                                                         const std::function<bool()>& keep_going) {
  PackageProvenance result;
  DpkgFileOwner owner_entry;
  const std::optional<DpkgPackage> found = FindOwningPackage(absolute_path, &owner_entry);
  if (!found) return result;
  const DpkgFileOwner* owner = &owner_entry;
  const DpkgPackage* package = &*found;
  result.listed = true;
  result.package = package->name;
  result.version = package->version;
  result.maintainer = package->maintainer;
  // With no recorded checksum there is nothing to compare, so checksum_matches is left as it was
  // and the file is not read.
  if (owner->md5_hex.empty()) return result;

  Digest md5(DigestKind::kMd5);
  bool stopped = false;
  const auto read =
      ReadRegularFileBlocks(SysPath(absolute_path), kMaxPackagedFileBytes, 8192, [&](std::span<const std::byte> block) {
        // Asked before each block is hashed, so a large file can be abandoned midway; an empty
        // function means never stop.
        if (keep_going && !keep_going()) {
          stopped = true;
          return false;
        }
        md5.Update(block);
        return true;
      });
  // Checked before the read status, so that a cancelled run is not taken for a failed read.
  if (stopped) return std::nullopt;
  // Set only after a complete read: a file that is unreadable or over the size limit leaves it
  // untouched, which differs from a mismatch.
  if (read == FileReadStatus::kComplete) result.checksum_matches = md5.FinalHex() == owner->md5_hex;
  return result;
}

}  // namespace vantorix::platform
