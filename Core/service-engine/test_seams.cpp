/*
 * Reads test settings from the environment, all through SandboxSetting, which reports a setting as
 * absent when the platform root is empty. The durations go on through SandboxMilliseconds, which
 * turns unusable text into 0, and then meet the bounds of their own function. Nothing is cached,
 * so each call reads the environment again.
 */
#include "Core/service-engine/test_seams.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "Core/shared-utils/logger.h"
#include "Platform/paths.h"

namespace Vantorix {
namespace {

constexpr long kMaxTestShutdownDelayMs = 30000;
constexpr long kMinTestSmartIntervalMs = 100;
constexpr long kMaxTestSmartIntervalMs = 300000;
constexpr long kMinTestSensorGraceMs = 200;
constexpr long kMaxTestSensorGraceMs = 25000;

const char* SandboxSetting(const char* name) {
  if (vantorix::platform::PlatformRoot().empty()) return nullptr;
  return std::getenv(name);
}

// An exception that nothing handles, as one escaping a thread body would be.
[[noreturn]] void TerminateWithException() {
  try {
    // Terminating from inside the handler keeps the exception current, so a terminate handler can
    // still inspect it with std::current_exception.
    throw std::runtime_error("test fault");
  } catch (...) {
    std::terminate();
  }
}

// A positive decimal sandbox setting; 0 when absent or malformed.
long SandboxMilliseconds(const char* name) {
  const char* text = SandboxSetting(name);
  if (text == nullptr) return 0;
  long value = 0;
  std::string_view view(text);
  auto [ptr, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  // from_chars stops at the first character it cannot use, so "500ms" yields 500 with ptr short of
  // the end and is refused whole; a number too large for long sets ec.
  if (ec != std::errc() || ptr != view.data() + view.size() || value <= 0) return 0;
  return value;
}

}  // namespace

bool TestWithoutGrpcServer() {
  const char* text = SandboxSetting("VANTORIX_TEST_NO_GRPC_SERVER");
  return text != nullptr && std::string_view(text) == "1";
}

std::chrono::milliseconds TestShutdownDelay() {
  return std::chrono::milliseconds(
      std::min(SandboxMilliseconds("VANTORIX_TEST_SHUTDOWN_DELAY_MS"), kMaxTestShutdownDelayMs));
}

std::chrono::milliseconds TestSmartInterval() {
  const long value = SandboxMilliseconds("VANTORIX_TEST_SMART_INTERVAL_MS");
  // Zero has to leave before the clamp, which would raise it to 100 ms and make an absent setting
  // an override; a given 50 does become 100.
  if (value == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::clamp(value, kMinTestSmartIntervalMs, kMaxTestSmartIntervalMs));
}

std::chrono::milliseconds TestSensorGracePeriod() {
  const long value = SandboxMilliseconds("VANTORIX_TEST_SENSOR_GRACE_MS");
  if (value == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::clamp(value, kMinTestSensorGraceMs, kMaxTestSensorGraceMs));
}

std::string TestFault() {
  const char* text = SandboxSetting("VANTORIX_TEST_FAULT");
  if (text == nullptr) return {};
  std::string_view fault(text);
  if (fault == "null-read" || fault == "terminate" || fault == "abort") return std::string(fault);
  return {};
}

// The null read is the point, so sanitizer builds leave it to the signal.
__attribute__((no_sanitize("undefined"))) void RaiseTestFault() {
  const std::string fault = TestFault();
  if (fault.empty()) return;
  VLOG_WARN(SERVICE_MAIN, "Test fault: {}", fault);
  if (fault == "null-read") {
    // The volatiles keep the compiler from dropping a load whose result is unused.
    volatile int* volatile pointer = nullptr;
    int value = *pointer;
    (void)value;
  } else if (fault == "terminate") {
    TerminateWithException();
  } else if (fault == "abort") {
    std::abort();
  }
}

}  // namespace Vantorix
