#pragma once
// Turns one smartctl JSON answer into a SmartInfo, and judges a run's output.
// Pure functions: no process is started here.
//
// Every member is read with a type check: a member of an unexpected JSON type
// is ignored, so an answer from a newer or older smartctl never aborts a read.

#include <string_view>

#include <json/json.h>

#include "Core/hardware-monitoring/smart_info.h"

namespace vantorix::hardware {

// The outcome of one smartctl run.
struct SmartctlResult {
  bool ok = false;
  Json::Value json;        // null when nothing was parsed
  bool timed_out = false;  // smartctl was stopped at the run's time limit
  // The run ended with bit 0 or 1 of its exit status set: smartctl could not
  // talk to the device this way (no such device type, the device did not
  // open). That does not change from one run to the next, unlike the
  // findings of bits 2-7.
  bool device_unreachable = false;
};

// smartctl's exit status is a bit mask: bit 0 (command line not parsed) and
// bit 1 (device could not be opened) make the answer useless; bits 2-7 are
// findings about the disk (bit 3: the disk is failing) and must not hide the
// reading that reports them.
bool IsUsableSmartctlExitStatus(int exit_status);

// Judges a finished run: output that is not a JSON object counts when the
// program exited with 0 (it becomes {"raw_output": text}); a JSON object
// counts when it parses and its "smartctl"."exit_status" (when present) is usable.
// The exit status judged for device_unreachable is that "exit_status", else
// exit_code (-1 when the program did not exit normally).
SmartctlResult InterpretSmartctlOutput(std::string_view output, int exit_code);

// The mapping of one answer; a non-object answer gives an empty SmartInfo.
SmartInfo ParseSmartctlJson(const Json::Value& answer);

}  // namespace vantorix::hardware
