#include "Platform/ascii_text.h"

#include <gtest/gtest.h>

namespace vantorix::platform {
namespace {

TEST(AsciiText, FoldsOnlyTheAsciiLetters) {
  struct Case {
    std::string_view in;
    std::string_view lower;
    std::string_view upper;
  } cases[] = {
      {"", "", ""},
      {"Game.EXE", "game.exe", "GAME.EXE"},
      {"@[`{", "@[`{", "@[`{"},                          // the bytes beside the letter ranges
      {"\xC3\x84pfel", "\xC3\x84pfel", "\xC3\x84PFEL"},  // UTF-8 passes unchanged
      {"\xC4\xE4\xFF", "\xC4\xE4\xFF", "\xC4\xE4\xFF"},  // so do Latin-1 bytes
      {std::string_view("A\0b", 3), std::string_view("a\0b", 3), std::string_view("A\0B", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerAscii(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpperAscii(c.in), c.upper) << c.in;
  }
  static_assert(ToLowerAscii('Q') == 'q' && ToUpperAscii('q') == 'Q' && ToLowerAscii('1') == '1');
}

TEST(AsciiText, ComparesIgnoringAsciiCaseOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
    bool starts;  // a starts with b
  } cases[] = {
      {"", "", true, true},
      {"Content-Length", "content-length", true, true},
      {"HTTPS://host", "https://", false, true},
      {"http", "https://", false, false},
      {"\xC3\x84", "\xC3\xA4", false, false},  // no folding beyond ASCII
      {"[", "{", false, false},                // '[' and '{' are 0x20 apart but no letters
      {std::string_view("a\0b", 3), std::string_view("A\0c", 3), false, false},  // NUL ends nothing
      {"localhost", "LOCALHOST", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoringCase(c.b, c.a), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(StartsWithIgnoringCase(c.a, c.b), c.starts) << c.a << " / " << c.b;
  }
}

TEST(AsciiText, ContainsAndTrim) {
  EXPECT_TRUE(Contains("GPU Core Clock", "Core"));
  EXPECT_TRUE(Contains("anything", ""));
  EXPECT_FALSE(Contains("GPU core", "Core"));
  EXPECT_FALSE(Contains("", "x"));

  struct Case {
    std::string_view in;
    std::string_view out;
  } trims[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t\v\f a = b \r\n", "a = b"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // a no-break space is no ASCII white space
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const auto& c : trims) EXPECT_EQ(TrimWhiteSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantorix::platform
