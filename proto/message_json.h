#pragma once

// The one conversion of a protobuf message to JSON in the whole system. This
// header does not pull in any generated code, so widely included headers may
// include it.

#include <string>

namespace google::protobuf {
class Message;
}

namespace vantorix {

// Writes `message` as compact JSON: every field without presence printed
// (zero, false, "" and empty lists/maps included), lowerCamelCase keys, enum
// values by name, 64-bit integers as quoted strings, no whitespace. Absent
// sub-messages are left out. On failure returns false, leaves `json` empty and,
// when `error` is given, puts the printer's message there.
bool MessageToJson(const google::protobuf::Message& message, std::string* json, std::string* error = nullptr);

}  // namespace vantorix
