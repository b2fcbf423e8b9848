#pragma once
// The one call into JsonCpp's reader for text that comes from outside.
// JsonCpp reports most malformed text, but throws on nesting deeper than its
// stack limit; here both are a false answer with the reason.

#include <string>
#include <string_view>

#include <json/json.h>

namespace Vantorix {

// Parses text with the builder's settings into out; false with the reason in
// errors (when given) for malformed or too deeply nested text.
bool ReadJson(std::string_view text, const Json::CharReaderBuilder& builder, Json::Value& out,
              std::string* errors = nullptr);

}  // namespace Vantorix
