#pragma once
// Sets TZ for a test's life and restores the previous value, so local hours,
// weekdays and daylight-saving changes are the same on every machine.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vantorix::testing {

class ScopedTimeZone {
 public:
  // A POSIX zone text such as "EET-2EEST,M3.5.0/3,M10.5.0/4".
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace vantorix::testing
