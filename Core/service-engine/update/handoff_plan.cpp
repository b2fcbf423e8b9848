/*
 * Turns an update plan into bytes and back, and decides where an install target may land.
 * SerializeBinaryPlan writes the fields through the Append functions, and ParseBinaryPlan takes
 * them back in the same order through a Reader, so a change to one side needs the same change to
 * the other. ResolveInstallTarget judges the path by its text alone; CheckInstallTarget then
 * repeats the containment test with the links on disk resolved.
 */
#include "Core/service-engine/update/handoff_plan.h"

#include <algorithm>
#include <system_error>

#include "Core/service-engine/update/install_names.h"

namespace Vantorix {
namespace {

constexpr char kMagic[] = {'V', 'X', 'U', 'P'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kMaxListEntries = 64;

// A cursor over borrowed bytes, which must outlive it. A read that fails may already have consumed
// a length or some list items, so after false the input is given up, not read further.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool Uint32(std::uint32_t* out) {
    if (rest_.size() < 4) return false;
    *out = 0;
    // Goes from the last byte down, so the first ends up lowest: 2c 01 00 00 gives 0x12c, or 300.
    // Without the unsigned cast a byte of 0x80 or more could sign-extend over the higher bits.
    for (int i = 3; i >= 0; --i) *out = (*out << 8) | static_cast<unsigned char>(rest_[static_cast<std::size_t>(i)]);
    rest_.remove_prefix(4);
    return true;
  }
  bool Byte(std::uint8_t* out) {
    if (rest_.empty()) return false;
    *out = static_cast<std::uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return true;
  }
  bool String(std::string* out) {
    std::uint32_t size = 0;
    if (!Uint32(&size) || rest_.size() < size) return false;
    out->assign(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return true;
  }
  bool List(std::vector<std::string>* out) {
    std::uint32_t count = 0;
    // The count comes from the input, so it is bounded before resize allocates that many strings.
    if (!Uint32(&count) || count > kMaxListEntries) return false;
    out->resize(count);
    for (std::string& item : *out) {
      if (!String(&item)) return false;
    }
    return true;
  }
  bool Magic() {
    if (rest_.size() < sizeof kMagic || !std::equal(kMagic, kMagic + sizeof kMagic, rest_.begin())) return false;
    rest_.remove_prefix(sizeof kMagic);
    return true;
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

void AppendUint32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void AppendByte(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

void AppendLengthPrefixed(std::string& out, std::string_view bytes) {
  AppendUint32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

void AddIfAbsent(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

std::string SerializeBinaryPlan(const BinaryPlan& plan) {
  std::string out(kMagic, sizeof kMagic);
  AppendUint32(out, kFormatVersion);
  for (int i = 0; i < 3; ++i) AppendLengthPrefixed(out, plan.updates_folder);
  AppendUint32(out, static_cast<std::uint32_t>(plan.entries.size()));
  const auto append_list = [&out](const std::vector<std::string>& list) {
    AppendUint32(out, static_cast<std::uint32_t>(list.size()));
    for (const std::string& item : list) AppendLengthPrefixed(out, item);
  };
  for (const BinaryPlanEntry& entry : plan.entries) {
    AppendUint32(out, entry.component);
    AppendByte(out, entry.unzip ? 1 : 0);
    AppendLengthPrefixed(out, entry.package);
    AppendLengthPrefixed(out, entry.target);
    AppendLengthPrefixed(out, entry.sha256_hex);
    AppendLengthPrefixed(out, entry.version);
    append_list(entry.stop_services);
    append_list(entry.start_services);
    append_list(entry.kill_processes);
  }
  return out;
}

std::optional<BinaryPlan> ParseBinaryPlan(std::string_view bytes, std::size_t max_entries) {
  Reader reader(bytes);
  BinaryPlan plan;
  std::uint32_t version = 0;
  std::string folder2;
  std::string folder3;
  std::uint32_t count = 0;
  // The checks short-circuit in the order of the bytes, and count is bounded before the entries
  // are allocated. The second and third folder copies are read only to move past them.
  if (!reader.Magic() || !reader.Uint32(&version) || version != kFormatVersion ||
      !reader.String(&plan.updates_folder) || !reader.String(&folder2) || !reader.String(&folder3) ||
      !reader.Uint32(&count) || count > max_entries) {
    return std::nullopt;
  }
  plan.entries.resize(count);
  for (BinaryPlanEntry& entry : plan.entries) {
    std::uint8_t unzip = 0;
    if (!reader.Uint32(&entry.component) || !reader.Byte(&unzip) || !reader.String(&entry.package) ||
        !reader.String(&entry.target) || !reader.String(&entry.sha256_hex) || !reader.String(&entry.version) ||
        !reader.List(&entry.stop_services) || !reader.List(&entry.start_services) ||
        !reader.List(&entry.kill_processes)) {
      return std::nullopt;
    }
    entry.unzip = unzip == 1;
  }
  if (!reader.AtEnd()) return std::nullopt;
  return plan;
}

std::optional<std::filesystem::path> ResolveInstallTarget(const std::string& target,
                                                          const std::filesystem::path& install_dir) {
  if (target.empty() || install_dir.empty()) return std::nullopt;
  std::string slashed = target;
  // On Linux a backslash is an ordinary character: unreplaced, "..\x" would be a single file name
  // and its ".." would go unseen.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::filesystem::path given(slashed);
  std::filesystem::path resolved;
  // The table is asked first and drops the folders given: "C:\old\smartctl64.exe" lands at
  // bin/smartctl under install_dir.
  if (const auto mapped = InstalledRelativePath(given.filename().string())) {
    resolved = install_dir / *mapped;
  } else if (given.is_absolute()) {
    resolved = given;
  } else {
    resolved = install_dir / given;
  }
  resolved = resolved.lexically_normal();
  if (!LiesStrictlyInside(resolved, install_dir)) return std::nullopt;
  return resolved;
}

std::optional<std::filesystem::path> CheckInstallTarget(const std::string& target,
                                                        const std::filesystem::path& install_dir) {
  const std::optional<std::filesystem::path> resolved = ResolveInstallTarget(target, install_dir);
  if (!resolved) return std::nullopt;
  std::error_code error;
  // weakly_canonical resolves the leading part that exists and keeps the rest, so a target not yet
  // installed can pass, while a link leading out of the folder shows up here.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(*resolved, error);
  if (error) return std::nullopt;
  // The folder's own links are resolved too; otherwise an installation reached through a link
  // would not contain its resolved targets.
  const std::filesystem::path canonical_install = std::filesystem::weakly_canonical(install_dir, error);
  if (error || !LiesStrictlyInside(canonical, canonical_install)) return std::nullopt;
  return canonical;
}

// Comparing components, not text, keeps /opt/app2 out of /opt/app. The folder itself leaves no
// component over and is refused.
bool LiesStrictlyInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path inner = path.lexically_normal();
  const std::filesystem::path outer = folder.lexically_normal();
  auto at = inner.begin();
  for (auto it = outer.begin(); it != outer.end(); ++it) {
    if (it->empty()) continue;  // a trailing separator
    if (at == inner.end() || *at != *it) return false;
    ++at;
  }
  while (at != inner.end() && at->empty()) ++at;
  return at != inner.end();
}

}  // namespace Vantorix
