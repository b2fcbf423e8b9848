#pragma once
// Antimalware content scan of a file's bytes. Linux offers no system-wide
// scan interface, so the backend reports it absent; callers treat an absent
// scanner as "not detected" and never as a failed check.

#include <filesystem>

namespace vantorix::platform {

enum class ContentScanResult { kClean, kDetected, kUnavailable };

ContentScanResult ScanFileContent(const std::filesystem::path& path);

}  // namespace vantorix::platform
