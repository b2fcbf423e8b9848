/*
 * Answers every scan request with "unavailable", without opening the file.
 */
#include "Platform/content_scan.h"

namespace vantorix::platform {

ContentScanResult ScanFileContent(const std::filesystem::path&) { return ContentScanResult::kUnavailable; }

}  // namespace vantorix::platform
