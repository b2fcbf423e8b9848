/*
 * Lists the mounted file systems that rest on real disks and measures the space on them.
 * ListMountedVolumes() parses the process's own mount table, matches each entry to a block device
 * by its device number, and follows partitions and stacked devices down to the disks; an entry
 * that fails one of these steps is left out. The block device topology is read afresh at each
 * call, so nothing is remembered in between. QueryVolumeCapacity() works apart from this and needs
 * just a mount point.
 */
#include "Platform/mounted_volumes.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "Platform/block_devices.h"
#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"
#include "Platform/safe_file.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string DecodeOctalEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Three octal digits make one byte: \040 gives 4 << 3 = 32, a space. A backslash without three
  // such digits behind it is copied unchanged.
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// File systems with no disk behind them, and those that only re-export others.
bool IsPseudoFileSystem(std::string_view type) {
  // Types are matched exactly, so a network or FUSE type not named here passes, and is dropped
  // later when no block device has its number.
  static const std::set<std::string_view> kPseudo = {
      "proc",      "sysfs",           "tmpfs",       "devtmpfs", "devpts",   "cgroup",  "cgroup2",    "securityfs",
      "debugfs",   "tracefs",         "pstore",      "bpf",      "configfs", "fusectl", "mqueue",     "hugetlbfs",
      "autofs",    "binfmt_misc",     "efivarfs",    "overlay",  "squashfs", "ramfs",   "rpc_pipefs", "nsfs",
      "selinuxfs", "fuse.gvfsd-fuse", "fuse.portal", "nfsd",     "ecryptfs", "aufs",    "iso9660",    "udf"};
  return kPseudo.count(type) != 0;
}

// How the block devices stack: which device number names which device, which
// partition lies on which disk, and which devices a dm or md device is built on.
struct BlockTopology {
  // Keys have the major:minor form of the sysfs dev files, which mountinfo uses too, for example
  // 8:1 for sda1.
  std::map<std::string, std::string> name_by_number;
  std::map<std::string, std::string> disk_of_partition;
  std::map<std::string, std::vector<std::string>> slaves;
  std::set<std::string> disks;

  static BlockTopology Read() {
    BlockTopology topology;
    // These names are where CollectDisks() stops, so a device missing from this list never counts
    // as a disk.
    for (const BlockDevice& disk : ListBlockDevices()) topology.disks.insert(disk.name);
    std::error_code error;
    // Errors end these loops through their error codes instead of exceptions, so an unreadable
    // folder costs only the entries it would have given.
    for (fs::directory_iterator it(SysPath("sys/block"), error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (!IsValidBlockDeviceName(name)) continue;
      const std::string number = linux_backend::ReadTrimmedText(it->path() / "dev");
      if (!number.empty()) topology.name_by_number.emplace(number, name);
      std::error_code sub_error;
      for (fs::directory_iterator sub(it->path(), sub_error), sub_end; !sub_error && sub != sub_end;
           sub.increment(sub_error)) {
        const std::string part = sub->path().filename().string();
        std::error_code exists_error;
        // A partition is a subfolder of its disk that contains a file named partition; other
        // subfolders, such as queue, have none.
        if (!IsValidBlockDeviceName(part) || !fs::exists(sub->path() / "partition", exists_error)) continue;
        topology.disk_of_partition.emplace(part, name);
        const std::string part_number = linux_backend::ReadTrimmedText(sub->path() / "dev");
        if (!part_number.empty()) topology.name_by_number.emplace(part_number, part);
      }
      std::error_code slave_error;
      // For a dm or md device this folder names the devices directly below it; deeper layers are
      // found by following those in turn.
      for (fs::directory_iterator slave(it->path() / "slaves", slave_error), slave_end;
           !slave_error && slave != slave_end; slave.increment(slave_error)) {
        topology.slaves[name].push_back(slave->path().filename().string());
      }
    }
    return topology;
  }

  // Adds the disks under name to out. If dm-0 lies on sda2 and sdb1, the walk goes through both
  // slaves to their disks and adds sda and sdb. A name that leads to no disk adds nothing, which
  // the caller takes as a reason to skip the volume.
  void CollectDisks(const std::string& name, int depth, std::set<std::string>& out) const {
    // Limits the recursion, so that a loop in the data read cannot run without end; the starting
    // device has depth 0.
    if (depth > 8) return;
    if (disks.count(name) != 0) {
      out.insert(name);
      return;
    }
    if (const auto part = disk_of_partition.find(name); part != disk_of_partition.end()) {
      CollectDisks(part->second, depth + 1, out);
      return;
    }
    if (const auto stacked = slaves.find(name); stacked != slaves.end()) {
      for (const std::string& slave : stacked->second) CollectDisks(slave, depth + 1, out);
    }
  }
};

}  // namespace

// Works on text alone and skips lines that do not have the expected shape, so one odd line does
// not lose the others.
std::vector<MountInfoEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountInfoEntry> entries;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // The number of optional fields varies, so type and source are located from the dash. In "29 1
    // 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" the dash is word 7, counted from 0, the type word 8
    // and the source word 9; without shared:1 the dash would be word 6, the earliest place
    // allowed.
    const auto dash = std::find(words.begin(), words.end(), "-");
    if (words.size() < 6 || dash == words.end() || dash - words.begin() < 6 || words.end() - dash < 3) continue;
    MountInfoEntry entry;
    entry.device_number = words[2];
    entry.root = DecodeOctalEscapes(words[3]);
    entry.mount_point = DecodeOctalEscapes(words[4]);
    entry.fs_type = *(dash + 1);
    entry.source = DecodeOctalEscapes(*(dash + 2));
    if (entry.mount_point.empty() || entry.mount_point.front() != '/') continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<MountedVolume> ListMountedVolumes() {
  std::vector<MountedVolume> volumes;
  try {
    const std::optional<std::string> text = ReadRegularFileText(SysPath("proc/self/mountinfo"), 4 * 1024 * 1024);
    if (!text) return volumes;
    const BlockTopology topology = BlockTopology::Read();
    std::set<std::string> seen_numbers;
    for (MountInfoEntry& entry : ParseMountInfo(*text)) {
      // A root other than / means that the mount shows only part of a file system, as a bind mount
      // of a folder does.
      if (IsPseudoFileSystem(entry.fs_type) || entry.root != "/") continue;
      const auto named = topology.name_by_number.find(entry.device_number);
      if (named == topology.name_by_number.end()) continue;  // no block device behind it
      // A file system mounted in several places has one device number; only its first mount is
      // listed, so its space is not reported twice.
      if (!seen_numbers.insert(entry.device_number).second) continue;
      std::set<std::string> disks;
      topology.CollectDisks(named->second, 0, disks);
      if (disks.empty()) continue;  // loop and RAM devices
      MountedVolume volume;
      volume.mount_point = std::move(entry.mount_point);
      volume.fs_type = std::move(entry.fs_type);
      volume.source = std::move(entry.source);
      volume.device_number = std::move(entry.device_number);
      // The set has already sorted the names and merged disks reached by more than one path.
      volume.disks.assign(disks.begin(), disks.end());
      volumes.push_back(std::move(volume));
    }
  } catch (const std::exception&) {
    // Report what was read.
  }
  return volumes;
}

std::optional<VolumeCapacity> QueryVolumeCapacity(std::string_view mount_point) {
  try {
    const fs::path path = SysPath(mount_point);
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // statvfs counts blocks in units of f_frsize; f_bsize serves only when that is zero.
    const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    VolumeCapacity capacity;
    capacity.total_bytes = static_cast<std::uint64_t>(info.f_blocks) * unit;
    // f_bfree includes the blocks reserved for root, while f_bavail below leaves them out, so the
    // two figures can differ on the same volume.
    capacity.free_bytes = static_cast<std::uint64_t>(info.f_bfree) * unit;
    capacity.available_bytes = static_cast<std::uint64_t>(info.f_bavail) * unit;
    return capacity;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vantorix::platform
