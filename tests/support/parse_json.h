#pragma once
// Parsing a JSON text a test received: the parse must succeed, with nothing
// after the value, else the test fails naming the text and the reader's
// errors.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

namespace vantorix::testing {

inline Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["strictRoot"] = true;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << "\n" << errors;
  return value;
}

}  // namespace vantorix::testing
