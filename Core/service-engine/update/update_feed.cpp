/*
 * Lists the roots an update may come from, forms addresses and cache names, brings a file to disk
 * and computes its digest. A root from FeedRoots and an address join in JoinUrl; the result can go
 * to FetchToFolder, which only picks the destination and leaves the transfer to
 * HttpDownloadToFile. A finished download proves length at most, so its content is checked
 * separately, by comparing what Sha256File returns. Failures come back as false or as an unchanged
 * or empty value, and only a refused root is logged. Calls share no variables and meet only in the
 * file system.
 */
#include "Core/service-engine/update/update_feed.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/file_digest.h"
#include "Platform/http_client.h"
#include "Platform/new_file.h"
#include "Platform/paths.h"
#include "Platform/random_id.h"
#include "Platform/safe_file.h"
#include "proto/update_manifest.pb.h"

namespace Vantorix {
namespace {

namespace platform = vantorix::platform;

constexpr const char* kUserAgent = "VantorixService/1.0";
constexpr std::size_t kHashBlockBytes = 64 * 1024;
// The braces make the 1 a 64-bit value before the shift; a plain int cannot be shifted by 40.
constexpr std::uint64_t kMaxHashedBytes = std::uint64_t{1} << 40;
// Far beyond any package; keeps the scaled cap inside the clock's range.
constexpr std::chrono::hours kLongestDownload{12};
constexpr int kPartNameAttempts = 8;

// Looks at the scheme alone; whether the host may be contacted is decided by IsPermittedRemoteUrl
// in AddRoot.
bool IsWebAddress(const std::string& text) {
  return StartsWithIgnoreCase(text, "http://") || StartsWithIgnoreCase(text, "https://");
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Two kinds of rejection: an empty root or one without a web scheme is passed over silently, while
// a web address the client would not accept is logged with its origin, so a mistyped setting can
// be traced.
void AddRoot(std::vector<std::string>& roots, const std::string& root, const char* origin) {
  if (root.empty() || !IsWebAddress(root)) return;
  if (!platform::IsPermittedRemoteUrl(root)) {
    VLOG_WARN(SERVICE_ENGINE,
              "Update feed root from {} refused (HTTPS only, plain HTTP only to a loopback address): {}", origin, root);
    return;
  }
  roots.push_back(root);
}

}  // namespace

// The closing slash matters: FeedRoots appends the channel directly, giving ".../main/stable" for
// an empty channel setting.
const char* const kBuiltInFeedBase = "https://raw.githubusercontent.com/vantorix/update-feed/main/";

// The base time plus one second per full assumed_bytes_per_second of size. With the defaults, 100
// MiB is 104857600 / 65536 = 1600 s, plus 120 s, so 1720 s; a size below 64 KiB adds nothing.
std::chrono::milliseconds DownloadLimits::TotalFor(std::uint64_t expected_size) const {
  const std::uint64_t rate = std::max<std::uint64_t>(assumed_bytes_per_second, 1);
  const std::uint64_t longest_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kLongestDownload).count());
  // Limited in seconds before the multiplication by 1000, so a huge expected size cannot overflow.
  // The max calls above and below keep a zero rate from dividing by zero and the base at 1 ms or
  // more.
  const std::uint64_t extra_ms = std::min(expected_size / rate, longest_ms / 1000) * 1000;
  const std::uint64_t base_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(base_total.count(), 1));
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(base_ms + extra_ms, longest_ms)));
}

std::vector<std::string> FeedRoots(const ServiceConfig& config) {
  std::vector<std::string> roots;
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  if (const char* env = std::getenv("VANTORIX_FEED_ROOT"); env != nullptr) {
    AddRoot(roots, env, "VANTORIX_FEED_ROOT");
  }
  AddRoot(roots, config.update_feed_root, "the settings");
  // A sandboxed run (a test) never reaches the built-in feed.
  if (platform::PlatformRoot().empty()) {
    const std::string channel = config.update_channel.empty() ? std::string("stable") : config.update_channel;
    roots.push_back(std::string(kBuiltInFeedBase) + channel);
  }
  return roots;
}

std::string JoinUrl(const std::string& root, const std::string& address) {
  if (IsWebAddress(address) || root.empty() || !IsWebAddress(root)) return address;
  const bool root_ends = IsSeparator(root.back());
  const bool address_starts = !address.empty() && IsSeparator(address.front());
  if (root_ends && address_starts) return root + address.substr(1);
  if (!root_ends && !address_starts) return root + "/" + address;
  return root + address;
}

std::string AppendCacheBuster(const std::string& address) {
  try {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return fmt::format("{}{}t={}", address, address.find('?') == std::string::npos ? '?' : '&', ms);
  } catch (...) {
    return address;
  }
}

std::string UrlFileName(std::string_view address) {
  // The path ends at the query or the fragment, whichever comes first: a '/'
  // inside a query must not decide the name (and so its extension).
  const std::string_view path = address.substr(0, address.find_first_of("?#"));
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string safe(name);
  for (char& c : safe) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) c = '_';
  }
  if (safe.empty() || safe == "." || safe == "..") return "package.bin";
  return safe;
}

std::string PackageCacheName(const vantorix::update::Component& component) {
  const std::string label = UrlFileName(ComponentLabel(component));
  // Sixteen digits are the first eight bytes of the digest. An empty digest gives an empty string
  // here, which the name shows as "nodigest".
  const std::string digest = LowerHex(component.sha256()).substr(0, 16);
  return fmt::format("{}-{}-{}", label, digest.empty() ? std::string("nodigest") : digest,
                     UrlFileName(component.package_url()));
}

bool HttpDownloadToFile(const std::string& url, const std::filesystem::path& destination,
                        const DownloadProgress& progress, const DownloadLimits& limits, std::uint64_t expected_size,
                        const DownloadCancel& cancelled) {
  try {
    std::error_code ignored;
    if (destination.has_parent_path()) std::filesystem::create_directories(destination.parent_path(), ignored);
    // A part file of this download's own: two downloads to one name (two
    // update checks at once) never write into the same file.
    std::filesystem::path part;
    std::optional<platform::NewFile> file;
    // Only a name already taken is worth another random try; any other error, such as a missing or
    // read-only folder, would repeat, so it ends the download at once.
    for (int attempt = 0; attempt < kPartNameAttempts && !file; ++attempt) {
      part = destination;
      part += "." + platform::RandomHexId().substr(0, 16) + ".part";
      int error = 0;
      file = platform::NewFile::Create(part, 0644, &error);
      if (!file && error != EEXIST) return false;
    }
    if (!file) return false;

    platform::HttpRequest request;
    request.url = url;
    request.user_agent = kUserAgent;
    request.connect_timeout = limits.connect_timeout;
    request.total_timeout = limits.TotalFor(expected_size);
    request.max_body_bytes = static_cast<std::size_t>(expected_size > 0 ? expected_size : limits.max_unsized_bytes);
    request.follow_redirects = true;
    request.low_speed_bytes_per_second = limits.low_speed_bytes_per_second;
    request.low_speed_time = limits.low_speed_time;
    request.cancelled = cancelled;
    std::uint64_t written = 0;
    bool write_failed = false;
    // Counts bytes only after they are written, so the length check below compares what reached
    // the file. write_failed keeps a disk error from passing as success, whatever the response
    // says.
    request.sink = [&](std::string_view bytes) {
      if (!file->Write(bytes)) {
        write_failed = true;
        return false;
      }
      written += bytes.size();
      return true;
    };
    // With a known total, one call per percent and one at the end; without,
    // one per change of the count.
    double last_fraction = -1.0;
    std::uint64_t last_count = 0;
    if (progress) {
      request.progress = [&](std::uint64_t received, std::uint64_t total) {
        if (total > 0) {
          const double fraction = static_cast<double>(received) / static_cast<double>(total);
          if (fraction - last_fraction >= 0.01 || (received == total && last_count != received)) {
            last_fraction = fraction;
            last_count = received;
            progress(received, total);
          }
        } else if (received != last_count) {
          last_count = received;
          progress(received, 0);
        }
      };
    }
    const platform::HttpResponse response = platform::HttpFetch(request);
    // Commit runs only on a body that passed these checks, and the rename only after Commit
    // succeeded. The rename replaces an older file of that name in one step, since the part file
    // lies in the same folder.
    bool ok = response.Success() && !write_failed && (expected_size == 0 || written == expected_size);
    if (ok) ok = file->Commit();
    file.reset();  // closed before it is renamed or removed
    if (ok) {
      std::error_code error;
      std::filesystem::rename(part, destination, error);
      ok = !error;
    }
    if (!ok) std::filesystem::remove(part, ignored);
    return ok;
  } catch (...) {
    return false;
  }
}

// file_name must be relative, as UrlFileName's results are: joining an absolute path would discard
// the folder. *out is left untouched on failure.
bool FetchToFolder(const std::string& url, const std::filesystem::path& folder, const std::string& file_name,
                   std::filesystem::path* out, const DownloadProgress& progress, const DownloadLimits& limits,
                   std::uint64_t expected_size, const DownloadCancel& cancelled) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::filesystem::path destination = folder / file_name;
  if (!HttpDownloadToFile(url, destination, progress, limits, expected_size, cancelled)) return false;
  if (out != nullptr) *out = destination;
  return true;
}

bool Sha256File(const std::filesystem::path& path, std::string* hex) {
  platform::Digest digest(platform::DigestKind::kSha256);
  // The block callback returns false once the digest has failed, to end the reading early. A
  // partial read is rejected below, because its digest would describe only the start of the file.
  const platform::FileReadStatus status =
      platform::ReadRegularFileBlocks(path, kMaxHashedBytes, kHashBlockBytes, [&digest](std::span<const std::byte> b) {
        digest.Update(b);
        return digest.Ok();
      });
  if (status != platform::FileReadStatus::kComplete || !digest.Ok()) return false;
  std::string text = digest.FinalHex();
  if (text.empty()) return false;
  if (hex != nullptr) *hex = std::move(text);
  return true;
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be negative, and shifting it would index before the table. Byte 0xA7 gives
    // 'a' from 0xA7 >> 4 = 10, then '7'.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

// tm_year counts from 1900 and tm_mon from 0, hence the additions. gmtime_r fills a local struct,
// so threads do not share its buffer; a time it cannot represent gives an empty string.
std::string FormatIsoUtcSeconds(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return {};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace Vantorix
