/*
 * Prints a protobuf message through the library's JSON printer with fixed options, so callers get
 * either the whole text or an empty string and an error.
 */
#include "proto/message_json.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

namespace vantorix {

bool MessageToJson(const google::protobuf::Message& message, std::string* json, std::string* error) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = false;

  json->clear();
  const auto status = google::protobuf::util::MessageToJsonString(message, json, options);
  if (status.ok()) {
    return true;
  }
  // Drops whatever the printer wrote before it failed.
  json->clear();
  if (error != nullptr) {
    *error = std::string(status.message());
  }
  return false;
}

}  // namespace vantorix
