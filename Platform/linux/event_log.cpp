/*
 * Writes an event to syslog after showing it to an optional observer. ReportEvent cleans both
 * texts first, then notifies and logs under one process-wide lock, so each event is logged under
 * its own ident even when threads report at once.
 */
#include "Platform/event_log.h"

#include <syslog.h>

#include <mutex>
#include <string>

#include "Platform/utf8.h"

namespace vantorix::platform {
namespace {

struct EventLogState {
  std::mutex mutex;  // guards observer and the process-wide openlog/closelog pair
  EventObserver observer;
};

EventLogState& State() {
  static EventLogState state;
  return state;
}

int Priority(EventType type) {
  switch (type) {
    case EventType::Error:
      return LOG_ERR;
    case EventType::Warning:
      return LOG_WARNING;
    case EventType::Information:
      return LOG_INFO;
  }
  // Reached only by a value outside the named enumerators.
  return LOG_NOTICE;
}

}  // namespace

void ReportEvent(std::string_view source, EventType type, std::string_view message) {
  // Cuts at the first NUL, where c_str() would end anyway, so observer and syslog get the same
  // text; without a NUL, find gives npos and the whole message stays.
  const std::string text = SanitizeUtf8(message.substr(0, message.find('\0')));
  const std::string ident = SanitizeUtf8(source.substr(0, source.find('\0')));
  EventLogState& state = State();
  std::lock_guard lock(state.mutex);
  // The observer runs with the mutex held, so it must not call ReportEvent or SetEventObserver:
  // the mutex is not recursive.
  if (state.observer) state.observer(ident, type, text);
  // openlog keeps the ident pointer until closelog: both happen under the lock.
  ::openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  ::syslog(Priority(type), "%s", text.c_str());
  ::closelog();
}

void SetEventObserver(EventObserver observer) {
  EventLogState& state = State();
  std::lock_guard lock(state.mutex);
  state.observer = std::move(observer);
}

}  // namespace vantorix::platform
