#pragma once
// The system event log: one report per call, under a source name, with a
// type (error, warning, information). Backed by syslog(3), facility daemon,
// the source as the ident; the message is always passed through a "%s"
// format, never as the format itself. Invalid UTF-8 becomes U+FFFD and a NUL
// ends the text. Failures (no syslog daemon) are silent, as with an event
// source that cannot be registered. Thread-safe.

#include <functional>
#include <string_view>

namespace vantorix::platform {

enum class EventType { Error, Warning, Information };

void ReportEvent(std::string_view source, EventType type, std::string_view message);

// Tests: also hands every report to observer (nullptr removes it).
using EventObserver = std::function<void(std::string_view source, EventType type, std::string_view message)>;
void SetEventObserver(EventObserver observer);

}  // namespace vantorix::platform
