/*
 * Runs JsonCpp's parser over a text and folds its two ways of failing, a false return with
 * messages and an exception, into one false result with a reason.
 */
#include "Core/shared-utils/json_reader.h"

#include <exception>
#include <memory>
#include <utility>

namespace Vantorix {

bool ReadJson(std::string_view text, const Json::CharReaderBuilder& builder, Json::Value& out, std::string* errors) {
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string messages;
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &out, &messages)) return true;
  } catch (const std::exception& e) {
    messages = e.what();
  }
  if (errors != nullptr) *errors = std::move(messages);
  return false;
}

}  // namespace Vantorix
