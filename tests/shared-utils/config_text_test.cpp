/*
 * Feeds literal config strings to the number parsers, the ASCII case converters and the trimmer,
 * and compares the results with fixed answers. The number cases sit in two tables, and each loop
 * compares the value only when the row expects Ok. No case relies on state left by another.
 */
#include "Core/shared-utils/config_text.h"

#include <clocale>
#include <cmath>

#include <gtest/gtest.h>

namespace Vantorix {
namespace {

TEST(ConfigText, NumbersFollowTheCLibraryRulesInTheCLocale) {
  // Parsing stops at the first character that cannot continue the number, so "75.9" gives 75. One
  // step past either limit, such as 2147483648, is OutOfRange.
  struct IntCase {
    const char* text;
    NumberStatus status;
    std::int32_t value;
  } ints[] = {
      {"42", NumberStatus::Ok, 42},
      {"  \t-17x", NumberStatus::Ok, -17},
      {"+8", NumberStatus::Ok, 8},
      {"75.9", NumberStatus::Ok, 75},
      {"", NumberStatus::NoDigits, 0},
      {"-", NumberStatus::NoDigits, 0},
      {"x1", NumberStatus::NoDigits, 0},
      {"2147483647", NumberStatus::Ok, 2147483647},
      {"2147483648", NumberStatus::OutOfRange, 0},
      {"-2147483649", NumberStatus::OutOfRange, 0},
      {"99999999999999999999999", NumberStatus::OutOfRange, 0},
  };
  for (const auto& c : ints) {
    const auto r = ToInt32(c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    if (c.status == NumberStatus::Ok) {
      EXPECT_EQ(r.value, c.value) << c.text;
    }
  }
  // The minus sign wraps modulo 2^32, as strtoul does for its own type, so "-1" gives 4294967295.
  EXPECT_EQ(ToUInt32("-1").value, 4294967295u);
  EXPECT_EQ(ToUInt32("4294967295").value, 4294967295u);
  EXPECT_EQ(ToUInt32("4294967296").status, NumberStatus::OutOfRange);

  struct DoubleCase {
    const char* text;
    NumberStatus status;
    double value;
  } doubles[] = {
      {"0.35", NumberStatus::Ok, 0.35},    {" +0.5", NumberStatus::Ok, 0.5},
      {"-1e-3", NumberStatus::Ok, -0.001}, {"5e", NumberStatus::Ok, 5},
      {"1,5", NumberStatus::Ok, 1},        {"", NumberStatus::NoDigits, 0},
      {"+-1", NumberStatus::NoDigits, 0},  {"--1", NumberStatus::NoDigits, 0},
      {"abc", NumberStatus::NoDigits, 0},  {"1e999", NumberStatus::OutOfRange, 0},
  };
  for (const auto& c : doubles) {
    const auto r = ToDouble(c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    if (c.status == NumberStatus::Ok) {
      EXPECT_DOUBLE_EQ(r.value, c.value) << c.text;
    }
  }
  // NaN compares unequal to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(ToDouble("nan").value));
}

TEST(ConfigText, CaseAndWhiteSpace) {
  // The last two bytes are one UTF-8 letter outside ASCII and must pass through unchanged.
  EXPECT_EQ(ToUpperAscii("log_Level\xC3\xA4"), "LOG_LEVEL\xC3\xA4");
  EXPECT_EQ(ToLowerAscii("DMY"), "dmy");
  EXPECT_EQ(TrimWhiteSpace(" \t\v\f\r\n a = b \r\n"), "a = b");
  EXPECT_EQ(TrimWhiteSpace(" \t "), "");
}

}  // namespace
}  // namespace Vantorix
