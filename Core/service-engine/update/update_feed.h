#pragma once
// The update feed on the network and in the download cache: the ordered feed
// roots, how feed addresses are formed, downloads into the cache and the
// SHA-256 check of a downloaded file.
//
// Feed roots, in order: VANTORIX_FEED_ROOT, the settings' update feed root
// (each only when it is an http:// or https:// address, letter case ignored),
// then the built-in HTTPS root with the update channel. Every address goes
// through the one HTTP client (Platform/http_client.h): HTTPS with
// certificate checks, plain HTTP only to a loopback address; a root the
// client would refuse is left out with a WARN. Under a platform root (a test
// sandbox) the built-in root is left out, so no test reaches the network.
//
// Downloads: only a complete 2xx answer counts. The bytes go to a part file
// of the download's own, "<name>.<16 hexadecimal digits>.part" in the
// destination's folder, which is renamed to the final name only on success
// and removed otherwise, so a failed or stalled download never leaves
// anything under the final name and two downloads to one name never mix. Every download has a connect
// time-out, a low-speed abort and an overall time cap scaled by the expected
// size; an expected size also caps the body, and a body of another length is
// a failure. A cancel hook (the update check passes the service's stop)
// ends a download within about a second.
//
// Thread safety: no state besides the files; every function may be called
// from any thread. Of two downloads to the same name the last rename wins;
// either leaves a whole file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/shared-utils/service_config.h"
#include "proto/messages_fwd.h"

namespace Vantorix {

// (bytes received so far, announced total or 0); may be empty.
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;
// Asked while a download runs (at least about once a second); true ends it
// as a failure at once. May be empty.
using DownloadCancel = std::function<bool()>;

// The bounds of one download; tests shorten them.
struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{10000};
  std::uint32_t low_speed_bytes_per_second = 1024;  // below this ...
  std::chrono::seconds low_speed_time{30};          // ... for this long ends the download
  std::chrono::milliseconds base_total{std::chrono::minutes(2)};
  std::uint64_t assumed_bytes_per_second = 64 * 1024;  // the cap grows by size / this
  std::uint64_t max_unsized_bytes = 16u << 20;         // a download without an expected size (the manifest)

  // The overall time cap of a download of this many bytes (0: unknown).
  std::chrono::milliseconds TotalFor(std::uint64_t expected_size) const;
};

// The built-in root's base address (HTTPS, ending in "/main/").
extern const char* const kBuiltInFeedBase;

// The roots in order (see above), read anew from the environment and config.
std::vector<std::string> FeedRoots(const ServiceConfig& config);

// The address unchanged when it is absolute (http:// or https://) or the root
// is empty or no web address; else root and address with exactly one
// separator between them.
std::string JoinUrl(const std::string& root, const std::string& address);
// "?t=<ms since 1970>", or "&t=..." when the address holds a '?' already.
std::string AppendCacheBuster(const std::string& address);

// The last segment of an address's path (the address cut at its first '?'
// or '#', then the text after the last '/' or '\'), so the name keeps the
// path's own extension; "package.bin" when that is empty; with every byte outside
// [A-Za-z0-9._-] made '_' and "." or ".." as "package.bin", so the name can
// never leave the cache folder.
std::string UrlFileName(std::string_view address);
// The cache name of a component's package: label, the first 16 hexadecimal
// digits of its digest and the address's file name, so two components never
// share a cache file however their addresses end.
std::string PackageCacheName(const vantorix::update::Component& component);

// Downloads url to destination (parent folders created). expected_size > 0
// caps the body and must equal its length. Nothing logs here; the callers
// report failures.
bool HttpDownloadToFile(const std::string& url, const std::filesystem::path& destination,
                        const DownloadProgress& progress, const DownloadLimits& limits, std::uint64_t expected_size = 0,
                        const DownloadCancel& cancelled = {});
// Downloads url into folder/file_name; on success *out names the file.
bool FetchToFolder(const std::string& url, const std::filesystem::path& folder, const std::string& file_name,
                   std::filesystem::path* out, const DownloadProgress& progress, const DownloadLimits& limits,
                   std::uint64_t expected_size = 0, const DownloadCancel& cancelled = {});

// The file's SHA-256 as 64 lower-case hexadecimal digits (regular files
// only, read in 64 KiB blocks); false when it cannot be read.
bool Sha256File(const std::filesystem::path& path, std::string* hex);
// Two lower-case hexadecimal digits per byte, high nibble first.
std::string LowerHex(std::string_view bytes);
// "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string FormatIsoUtcSeconds(std::chrono::system_clock::time_point time);

}  // namespace Vantorix
